// The installation server: answers network installation clients on one
// interface, one conversation per client hardware address, each router
// served by its own plan.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/net_packet.h"
#include "base/net_sys.h"
#include "base/sys.h"
#include "check.h"
#include "options.h"
#include "plan.h"
#include "reload.h"
#include "report.h"
#include "request_handler.h"
#include "serving.h"
#include "base/visible_text.h"

namespace {

// How long the server stays after its last termination, answering
// repeated "WTRM" whose "TERM" was lost.
constexpr double kLingerSeconds = 2.0;
// How often the main thread writes the serving threads' lines.
constexpr long kMainPauseNanoseconds = 20000000;

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t reload_requested = 0;

void on_stop(int signal_number) { stop_signal = signal_number; }
void on_reload(int) { reload_requested = 1; }

// The socket on the interface, port 5000, broadcasts allowed.
bool open_socket(const std::string& interface, base::Fd* socket, HardwareAddress* own) {
    socket->reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket->valid()) {
        perror("install-server: socket");
        return false;
    }
    if (!base::query_hardware_address(socket->get(), interface.c_str(), own->data())) {
        fprintf(stderr, "install-server: no interface %s: %s\n", interface.c_str(), strerror(errno));
        return false;
    }
    if (net_address_is_zero(own->data())) {
        fprintf(stderr, "install-server: interface %s has no hardware address\n", interface.c_str());
        return false;
    }
    if (!base::enable_broadcast(socket->get()) || !base::bind_to_device(socket->get(), interface.c_str())) {
        fprintf(stderr, "install-server: cannot bind to %s: %s\n", interface.c_str(), strerror(errno));
        return false;
    }
    if (!base::bind_any(socket->get(), NETINSTALL_PORT)) {
        fprintf(stderr, "install-server: cannot bind port %u: %s\n", NETINSTALL_PORT, strerror(errno));
        return false;
    }
    return true;
}

// Reads and checks the plans: the plan directory, or the plan of the
// command line, their packages held to signers (none when null). Every
// refusal is one line in errors.
std::shared_ptr<PlanSet> read_plans(const ServerOptions& options, const RequiredSigners* signers,
                                    std::vector<std::string>* errors) {
    auto plans = std::make_shared<PlanSet>();
    // The copies of this set: those of the set it replaces go with the
    // last conversation that holds one of its plans.
    SealedCopies copies(options.seal_limit_mb << 20);
    if (!options.plans.empty()) {
        if (!load_plan_directory(options.plans, signers, plans.get(), errors, &copies)) return nullptr;
        return plans;
    }
    Plan plan = command_line_plan(options.drivers, options.files, options.keep);
    std::string error;
    if (!check_plan(&plan, signers, &error, &copies)) {
        errors->push_back(error);
        plans->fallback_refused = true;
        return plans;
    }
    plans->fallback = std::make_shared<const Plan>(std::move(plan));
    return plans;
}

std::string plan_summary(const PlanSet& plans) {
    std::string text = std::to_string(plans.routers.size()) + " router plans";
    text += plans.fallback ? ", a default plan" : ", no default plan";
    if (plans.fallback && plans.routers.empty())
        text = std::to_string(plans.fallback->files.size()) + " files for every router";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    int status = 0;
    if (!parse_options(argc, argv, &options, &status)) return status;

    // The keys are read once: plans read again on SIGHUP are held to the
    // keys the server started with.
    RequiredSigners required;
    const RequiredSigners* signers = nullptr;
    if (!options.require_signed.empty()) {
        std::string error;
        if (!read_required_signers(options.require_signed, &required, &error)) {
            fprintf(stderr, "install-server: %s\n", error.c_str());
            fprintf(stderr, "install-server: not started: nothing is served without a key to check the packages\n");
            return 1;
        }
        signers = &required;
    }
    std::vector<std::string> errors;
    std::shared_ptr<PlanSet> plans = read_plans(options, signers, &errors);
    if (!plans || !errors.empty()) {
        for (const std::string& error : errors)
            fprintf(stderr, "install-server: %s\n", base::visible_text(error).c_str());
        fprintf(stderr, "install-server: not started: nothing is served until every plan passes its checks\n");
        return 1;
    }
    base::Fd socket;
    HardwareAddress own;
    if (!open_socket(options.interface, &socket, &own)) return 1;
    FILE* events = nullptr;
    if (!options.events.empty()) {
        events = fopen(options.events.c_str(), "ae");
        if (!events) {
            fprintf(stderr, "install-server: cannot open events file %s: %s\n", options.events.c_str(), strerror(errno));
            return 1;
        }
    }
    Report report(isatty(1) == 1, events);
    if (!base::set_signal_action(SIGTERM, on_stop, 0) || !base::set_signal_action(SIGINT, on_stop, 0) ||
        !base::set_signal_action(SIGHUP, on_reload, 0) || !base::set_signal_action(SIGPIPE, SIG_IGN, 0)) {
        perror("install-server: sigaction");
        return 1;
    }

    HandlerSettings settings;
    settings.own = own;
    settings.identity = options.identity;
    settings.max_clients = options.max_clients;
    ServingShared shared;
    shared.broadcast_socket = socket.get();
    shared.broadcast_replies = options.broadcast_replies;
    // The processors this server may run on (a cpuset or taskset may leave
    // it fewer than the machine has).
    unsigned processors = options.threads ? unsigned(options.threads) : base::usable_processors();
    if (processors == 0) processors = std::thread::hardware_concurrency();
    std::vector<std::unique_ptr<ServingThread>> threads;
    std::vector<ServingThread*> all;
    std::unique_ptr<RouterTable> table;
    auto bounds = std::make_shared<SharedBounds>();
    // As many serving threads as processors, each taking its share of the
    // requests from the link; without a packet socket, one thread takes
    // them all from the UDP socket and every reply is an IP broadcast.
    std::string no_frames;
    for (int attempt = 0; attempt < 2 && threads.empty(); ++attempt) {
        shared.udp = attempt == 1;
        int count = shared.udp ? 1 : int(processors > 0 ? processors : 1);
        table = std::make_unique<RouterTable>(count);
        int group = 0;
        for (int k = 0; k < count; ++k) {
            threads.push_back(
                std::make_unique<ServingThread>(k, &shared, table.get(), &all, settings, plans, bounds));
            if (!threads.back()->open(options.interface.c_str(), &group, count)) {
                no_frames = strerror(errno);
                threads.clear();
                break;
            }
        }
    }
    if (threads.empty()) {
        fprintf(stderr, "install-server: cannot serve: %s\n", no_frames.c_str());
        return 1;
    }
    for (auto& thread : threads) all.push_back(thread.get());
    if (shared.udp) {
        report.server_line("no packet socket (" + no_frames + "): every reply goes out as an IP broadcast");
    } else {
        table->attach(&threads[0]->receiver());
        if (!table->install())
            report.server_line(std::string("routers not spread over the threads by the kernel (") + strerror(errno) +
                               "): the threads hand their requests over");
        // The requests come through the packet sockets; the UDP socket
        // only sends the offers and keeps the port, and takes nothing.
        sock_filter none = {BPF_RET | BPF_K, 0, 0, 0};
        sock_fprog nothing = {1, &none};
        if (setsockopt(socket.get(), SOL_SOCKET, SO_ATTACH_FILTER, &nothing, sizeof nothing) != 0)
            report.server_line(std::string("UDP socket not emptied: ") + strerror(errno));
    }
    bool unicast = !shared.udp && !options.broadcast_replies;
    char line[256];
    snprintf(line, sizeof line, "serving %s on %s (%s), port %u, replies %s, %zu serving threads",
             plan_summary(*plans).c_str(), options.interface.c_str(), address_text(own).c_str(), NETINSTALL_PORT,
             unicast ? "to each router's hardware address" : "broadcast", threads.size());
    report.server_line(line);
    for (auto& thread : threads) thread->start();

    std::vector<Event> happened;
    double leave_at = 0;
    int send_errno = 0;
    auto note_send = [&](bool sent, int error) {
        // One line per kind of failure, not one per datagram.
        if (!sent && error != send_errno) {
            send_errno = error;
            report.server_line(std::string("send failed: ") + strerror(error));
        } else if (sent && send_errno) {
            send_errno = 0;
            report.server_line("sending works again");
        }
    };
    // Everything but the serving: the one place that writes lines, draws
    // the live view and decides when to leave.
    auto drawn = [&](double now, bool force) {
        if (!force && !report.due(now)) return;
        std::vector<std::unique_lock<std::mutex>> held;
        std::vector<const RequestHandler*> handlers;
        for (auto& thread : threads) {
            held.emplace_back(thread->lock());
            handlers.push_back(&thread->handler());
        }
        report.draw(handlers, now, force);
    };
    auto terminated = [&]() {
        long count = 0;
        for (auto& thread : threads) {
            std::lock_guard<std::mutex> hold(thread->lock());
            count += thread->handler().terminated();
        }
        return count;
    };
    // Plans are read again beside the serving; the new set takes over at
    // once when its checks are done.
    PlanReload reload([&options, signers](std::vector<std::string>* refusals) {
        return read_plans(options, signers, refusals);
    });
    double checked_at = 0;
    while (!stop_signal) {
        timespec pause{0, kMainPauseNanoseconds};
        nanosleep(&pause, nullptr);
        if (reload_requested) {
            reload_requested = 0;
            if (reload.busy()) report.server_line("SIGHUP while the plans are being read: they are read once more after");
            reload.request();
        }
        std::shared_ptr<PlanSet> fresh;
        std::vector<std::string> refusals;
        if (reload.take(&fresh, &refusals)) {
            for (const std::string& refusal : refusals) report.server_line(refusal);
            if (fresh) {
                for (auto& thread : threads) {
                    std::lock_guard<std::mutex> hold(thread->lock());
                    thread->handler().set_plans(fresh);
                }
                report.server_line("plans read again: " + plan_summary(*fresh) +
                                   "; conversations under way keep their plans");
            } else {
                report.server_line("plans not read again: the old plans stay");
            }
        }
        happened.clear();
        for (auto& thread : threads) thread->take_events(&happened);
        for (const Event& e : happened) report.event(e);
        double now = monotonic_seconds();
        if (now - checked_at >= 0.25) {
            checked_at = now;
            int error = 0;
            for (auto& thread : threads)
                if (int e = thread->take_error()) error = e;
            if (error || send_errno) note_send(error == 0, error);
            if (options.count > 0 && leave_at == 0 && terminated() >= options.count) leave_at = now + kLingerSeconds;
        }
        drawn(now, false);
        if (leave_at > 0 && now >= leave_at) break;
    }
    shared.stop = true;
    for (auto& thread : threads) thread->join();
    happened.clear();
    for (auto& thread : threads) thread->take_events(&happened);
    for (const Event& e : happened) report.event(e);
    drawn(monotonic_seconds(), true);
    size_t open = 0;
    for (auto& thread : threads) open += thread->handler().conversations().size();
    if (stop_signal) report.server_line(std::string("stopped by ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM"));
    report.server_line(std::to_string(terminated()) + " clients terminated, " + std::to_string(open) +
                       " conversations open");
    if (events) fclose(events);
    return 0;
}
