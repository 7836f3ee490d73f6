// Reading the plans again (on SIGHUP) on a thread of its own: the checks
// read every package of every plan, which takes seconds for large plans,
// and the serving thread must answer routers meanwhile.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plan.h"

class PlanReload {
public:
    // Reads and checks the plans; null when they cannot be read at all,
    // refusals appended either way. Called on the reload thread: it may
    // touch nothing the serving thread changes.
    using Reader = std::function<std::shared_ptr<PlanSet>(std::vector<std::string>* refusals)>;

    explicit PlanReload(Reader reader) : reader_(std::move(reader)) {}
    // Waits for a reading under way.
    ~PlanReload();
    PlanReload(const PlanReload&) = delete;
    PlanReload& operator=(const PlanReload&) = delete;

    // Starts a reading; asked while one runs, another follows it, so that
    // the last request sees the files as they were when it was made.
    void request();
    // A finished reading, at most once each: true with its plans (null:
    // not read, the old plans stay) and its refusals. Starts the reading
    // that waits, if any.
    bool take(std::shared_ptr<PlanSet>* plans, std::vector<std::string>* refusals);
    // Whether a reading runs or waits.
    bool busy() const { return worker_.joinable() || again_; }

private:
    void start();

    Reader reader_;
    std::thread worker_;
    std::atomic<bool> finished_{false};
    bool again_ = false;
    std::mutex lock_;
    std::shared_ptr<PlanSet> plans_;        // guarded by lock_
    std::vector<std::string> refusals_;     // guarded by lock_
};
