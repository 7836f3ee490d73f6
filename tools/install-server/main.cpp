// The installation server: answers network installation clients on one
// interface, one conversation per client hardware address, each router
// served by its own plan.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "send_pool.h"
#include "options.h"
#include "plan.h"
#include "reload.h"
#include "report.h"
#include "request_handler.h"
#include "base/visible_text.h"

namespace {

// How long the server stays after its last termination, answering
// repeated "WTRM" whose "TERM" was lost.
constexpr double kLingerSeconds = 2.0;
// The longest a receive waits, so that silences, expiries and the live
// view are looked at even when nobody talks.
constexpr int kReceiveWaitMicroseconds = 250000;
// Requests taken in one receive.
constexpr int kBatch = 32;
// How long the server looks for the next request before it sleeps.
constexpr double kSpinSeconds = 0.0002;

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t reload_requested = 0;

void on_stop(int signal_number) { stop_signal = signal_number; }
void on_reload(int) { reload_requested = 1; }

// The socket on the interface, port 5000, broadcasts allowed, receives
// waiting at most kReceiveWaitMicroseconds.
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
    timeval wait{0, kReceiveWaitMicroseconds};
    if (setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        perror("install-server: SO_RCVTIMEO");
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
    if (!options.plans.empty()) {
        if (!load_plan_directory(options.plans, signers, plans.get(), errors)) return nullptr;
        return plans;
    }
    Plan plan = command_line_plan(options.drivers, options.files, options.keep);
    std::string error;
    if (!check_plan(&plan, signers, &error)) {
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
    SendPool frames;
    bool unicast = false;
    if (!options.broadcast_replies) {
        unsigned processors = std::thread::hardware_concurrency();
        int senders = processors > 4 ? 4 : processors > 1 ? int(processors - 1) : 1;
        unicast = frames.start(options.interface.c_str(), senders);
        if (!unicast)
            report.server_line(std::string("no packet socket (") + strerror(errno) +
                               "): every reply goes out as an IP broadcast");
    }
    if (!base::set_signal_action(SIGTERM, on_stop, 0) || !base::set_signal_action(SIGINT, on_stop, 0) ||
        !base::set_signal_action(SIGHUP, on_reload, 0) || !base::set_signal_action(SIGPIPE, SIG_IGN, 0)) {
        perror("install-server: sigaction");
        return 1;
    }
    char line[256];
    snprintf(line, sizeof line, "serving %s on %s (%s), port %u, replies %s", plan_summary(*plans).c_str(),
             options.interface.c_str(), address_text(own).c_str(), NETINSTALL_PORT,
             unicast ? "to each router's hardware address" : "broadcast");
    report.server_line(line);

    HandlerSettings settings;
    settings.own = own;
    settings.identity = options.identity;
    settings.max_clients = options.max_clients;
    RequestHandler handler(settings, plans);
    sockaddr_in broadcast{};
    broadcast.sin_family = AF_INET;
    broadcast.sin_port = htons(NETINSTALL_PORT);
    broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // Requests are taken as many as are waiting at once: one request
    // alone is answered from this thread at once; the replies to several
    // go to the sender threads, which send them side by side.
    std::vector<NetPacket> requests(kBatch);
    std::vector<sockaddr_in> sources(kBatch);
    std::vector<iovec> pieces(kBatch);
    std::vector<mmsghdr> batch(kBatch);
    std::vector<Event> happened;
    double leave_at = 0, ticked_at = 0;
    bool active = false;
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
    // Plans are read again beside the serving; the new set takes over at
    // once when its checks are done.
    PlanReload reload([&options, signers](std::vector<std::string>* refusals) {
        return read_plans(options, signers, refusals);
    });
    while (!stop_signal) {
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
                handler.set_plans(fresh);
                report.server_line("plans read again: " + plan_summary(*fresh) +
                                   "; conversations under way keep their plans");
            } else {
                report.server_line("plans not read again: the old plans stay");
            }
        }
        for (int k = 0; k < kBatch; ++k) {
            pieces[size_t(k)] = {requests[size_t(k)].bytes, sizeof requests[size_t(k)].bytes};
            batch[size_t(k)] = {};
            batch[size_t(k)].msg_hdr.msg_name = &sources[size_t(k)];
            batch[size_t(k)].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            batch[size_t(k)].msg_hdr.msg_iov = &pieces[size_t(k)];
            batch[size_t(k)].msg_hdr.msg_iovlen = 1;
        }
        // While routers are being served their next request is due within
        // a round trip: looking for it a little while costs less than
        // falling asleep and being woken (more so on a busy machine).
        int received = -1;
        if (active) {
            double until = monotonic_seconds() + kSpinSeconds;
            do
                received = recvmmsg(socket.get(), batch.data(), kBatch, MSG_DONTWAIT, nullptr);
            while (received < 0 && errno == EAGAIN && monotonic_seconds() < until);
        }
        if (received < 0) received = recvmmsg(socket.get(), batch.data(), kBatch, MSG_WAITFORONE, nullptr);
        active = received > 0;
        double now = monotonic_seconds();
        happened.clear();
        for (int k = 0; k < received; ++k) {
            const sockaddr_in& from = sources[size_t(k)];
            if (from.sin_port != htons(NETINSTALL_PORT)) continue;
            Outgoing out;
            if (!handler.handle(requests[size_t(k)].bytes, batch[size_t(k)].msg_len, now, &out, &happened)) continue;
            const NetPacket& reply = *out.packet;
            size_t length = size_t(reply.wire_size());
            if (!out.broadcast && unicast) {
                if (received > 1 || !frames.send_now(out.to, reply.bytes, length))
                    (void)frames.submit(out.to, reply.bytes, length);
            } else {
                bool sent = sendto(socket.get(), reply.bytes, length, 0,
                                   reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast) >= 0;
                note_send(sent, errno);
            }
        }
        if (now - ticked_at >= 0.25) {
            ticked_at = now;
            handler.tick(now, &happened);
            int error = unicast ? frames.take_error() : 0;
            if (error || send_errno) note_send(error == 0, error);
        }
        for (const Event& e : happened) report.event(e);
        report.draw(handler, now);
        if (options.count > 0 && handler.terminated() >= options.count && leave_at == 0)
            leave_at = now + kLingerSeconds;
        if (leave_at > 0 && now >= leave_at) break;
    }
    report.draw(handler, monotonic_seconds(), true);
    if (stop_signal) report.server_line(std::string("stopped by ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM"));
    report.server_line(std::to_string(handler.terminated()) + " clients terminated, " +
                       std::to_string(handler.conversations().size()) + " conversations open");
    if (events) fclose(events);
    return 0;
}
