/*
 * Runs reader_ on one worker thread at a time: request() starts it or notes that another run is
 * wanted, and take() joins it and hands over its results.
 */
#include "reload.h"

PlanReload::~PlanReload() {
    if (worker_.joinable()) worker_.join();
}

void PlanReload::start() {
    finished_ = false;
    worker_ = std::thread([this] {
        std::vector<std::string> refusals;
        std::shared_ptr<PlanSet> plans = reader_(&refusals);
        {
            std::lock_guard<std::mutex> hold(lock_);
            plans_ = std::move(plans);
            refusals_ = std::move(refusals);
        }
        // Set after the results are stored, so a take() that sees it joins without waiting for a
        // reading.
        finished_ = true;
    });
}

void PlanReload::request() {
    if (worker_.joinable()) again_ = true;
    else start();
}

bool PlanReload::take(std::shared_ptr<PlanSet>* plans, std::vector<std::string>* refusals) {
    if (!worker_.joinable() || !finished_) return false;
    worker_.join();
    {
        std::lock_guard<std::mutex> hold(lock_);
        *plans = std::move(plans_);
        *refusals = std::move(refusals_);
        plans_.reset();
        refusals_.clear();
    }
    if (again_) {
        again_ = false;
        start();
    }
    return true;
}
