// The live view's server on cpp-httplib; see the header. Every request passes the same gate
// before it is routed: the Host header must name this server (against DNS rebinding), an
// Origin header must be this server's own, and the run's token must come with it. Responses
// carry no CORS headers, and a content security policy that lets the page load nothing from
// any other origin.
#include "view/ViewServer.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "view/ViewAssets.h"

namespace {

using Clock = std::chrono::steady_clock;

// Threads serving requests: the event streams hold one each while they last.
constexpr int kWorkerThreads = 2 * ViewServer::kMaxStreams;
constexpr time_t kReadTimeoutS = 2;       // [s] for a request to arrive whole
constexpr time_t kWriteTimeoutS = 2;      // [s] a client that reads nothing for this long goes
constexpr time_t kKeepAliveTimeoutS = 1;  // [s] an idle connection holds a thread this long
constexpr size_t kLargestBody = 4096;     // [bytes] a target is a few dozen
// The server's threads yield to the control loop whenever both want a core.
constexpr int kServerNice = 10;
// A stream with no news still gets a comment this often, so a client that went away is seen.
constexpr auto kStreamPing = std::chrono::seconds(5);
constexpr auto kEventGap = std::chrono::microseconds(1000000 / ViewServer::kMaxEventsPerSecond);
// How soon a page reconnects after losing its stream.
constexpr const char* kRetry = "retry: 1000\n\n";

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void refuse(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

void answerJson(httplib::Response& res, int status, const std::string& json) {
    res.status = status;
    res.set_content(json, "application/json");
}

std::string errorJson(const std::string& why) {
    std::string out = "{\"error\":";
    appendJsonString(&out, why);
    return out + "}";
}

// Why binding address:port fails, asked of the system directly, since the library only says
// that it did.
std::string bindFailure(const BindAddress& bind, int port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (bind.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, bind.text.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, bind.text.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    const std::string where = urlHost(bind) + ":" + std::to_string(port);
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "cannot listen on " + where + ": " + std::strerror(errno);
    }
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int failed = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ? errno : 0;
    close(fd);
    switch (failed) {
        case EADDRINUSE:
            return "cannot listen on " + where + ": the port is taken by another program";
        case EADDRNOTAVAIL:
            return "cannot listen on " + where + ": " + bind.text +
                   " is not an address of this machine";
        case EACCES:
            return "cannot listen on " + where + ": ports below 1024 need privileges";
        case 0:
            return "cannot listen on " + where;
        default:
            return "cannot listen on " + where + ": " + std::strerror(failed);
    }
}

}  // namespace

// One open event stream: what it has sent and when.
struct ViewServer::Stream {
    bool started = false;
    std::uint64_t sent = 0;  // version of the last snapshot sent; 0 = none
    Clock::time_point lastWrite;
};

ViewServer::ViewServer() = default;

ViewServer::~ViewServer() {
    stop();
}

std::string ViewServer::url() const {
    return "http://" + urlHost(bind_) + ":" + std::to_string(port_) + "/?token=" + token_;
}

bool ViewServer::start(const BindAddress& bind, int port, const std::string& token,
                       std::string* error) {
    if (!targets_.ok()) {
        *error = std::string("cannot make the target queue's eventfd: ") + std::strerror(errno);
        return false;
    }
    if (token.empty()) {
        *error = "the system gives no random bytes for the view's token";
        return false;
    }
    token_ = token;
    bind_ = bind;
    // The library's server sets SIGPIPE to be ignored for the whole process, which would keep
    // posctl running with its output closed. The handler is put back; the server's threads block
    // the signal, so their writes to a closed connection only fail.
    struct sigaction pipeAction {};
    sigaction(SIGPIPE, nullptr, &pipeAction);
    server_ = std::make_unique<httplib::Server>();
    sigaction(SIGPIPE, &pipeAction, nullptr);
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, which would let a second
    // posctl listen on the same port and share the connections with the first.
    server_->set_socket_options([](socket_t fd) {
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_tcp_nodelay(true);
    server_->set_read_timeout(kReadTimeoutS);
    server_->set_write_timeout(kWriteTimeoutS);
    server_->set_keep_alive_timeout(kKeepAliveTimeoutS);
    server_->set_payload_max_length(kLargestBody);
    server_->set_default_headers({
        {"Content-Security-Policy", kPolicy},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"X-Frame-Options", "DENY"},
    });
    route();

    bool bound = false;
    if (port == 0) {
        port_ = server_->bind_to_any_port(bind.text);
        bound = port_ > 0;
    } else {
        bound = server_->bind_to_port(bind.text, port);
        port_ = port;
    }
    if (!bound) {
        *error = bindFailure(bind, port);
        server_.reset();
        return false;
    }

    // Started with every signal blocked, which it and its workers inherit.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    listenEnded_ = false;
    thread_ = std::thread([this] {
        // Threads made from here on (the library makes its workers in the call below) take
        // the normal policy, also under a control loop at real-time priority, and this nice
        // value; an unprivileged thread may always lower its own priority.
        const sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
        setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kServerNice);
        server_->listen_after_bind();
        listenEnded_ = true;
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

void ViewServer::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(snapshotMutex_);
        stopping_ = true;
    }
    snapshotChanged_.notify_all();
    // The library's stop() does nothing before its loop has started, and the loop would then
    // wait for connections for ever.
    while (!server_->is_running() && !listenEnded_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_->stop();
    thread_.join();
    server_.reset();
}

bool ViewServer::watched() const {
    if (streams_.load() > 0) {
        return true;
    }
    const auto asked = Clock::time_point(Clock::duration(lastStateRequest_.load()));
    return Clock::now() - asked < kWatchedAfterState;
}

bool ViewServer::publish(const ViewSnapshot& snapshot) {
    std::unique_lock<std::mutex> lock(snapshotMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    latest_ = snapshot;
    ++version_;
    lock.unlock();
    snapshotChanged_.notify_all();
    return true;
}

std::string ViewServer::currentJson(std::uint64_t* version) {
    std::lock_guard<std::mutex> jsonLock(jsonMutex_);
    ViewSnapshot copy;
    {
        std::lock_guard<std::mutex> lock(snapshotMutex_);
        *version = version_;
        if (version_ == jsonVersion_) {
            return json_;
        }
        copy = latest_;
    }
    json_ = snapshotJson(copy, *version);
    jsonVersion_ = *version;
    return json_;
}

void ViewServer::waitForNewer(std::uint64_t seen, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(snapshotMutex_);
    snapshotChanged_.wait_until(lock, deadline, [&] { return stopping_ || version_ > seen; });
}

void ViewServer::route() {
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        if (!hostAllowed(host, bind_, port_)) {
            refuse(res, 403, "this server answers only to the address it listens on");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!originAllowed(req.get_header_value("Origin"), host)) {
            refuse(res, 403, "requests from other origins are refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string token =
            requestToken(req.get_header_value("Authorization"), req.get_param_value("token"));
        if (!tokensEqual(token, token_)) {
            refuse(res, 403, "a valid token is needed: open the address posctl printed");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
        const ViewAsset* page = findViewAsset("/index.html");
        std::string html(reinterpret_cast<const char*>(page->data), page->size);
        // The page's own requests for its script and style carry the token too.
        static const std::string kSlot = "{{token}}";
        for (size_t at = html.find(kSlot); at != std::string::npos; at = html.find(kSlot, at)) {
            html.replace(at, kSlot.size(), token_);
        }
        res.set_content(html, page->contentType);
    });

    server_->Get(R"(/[a-z]+\.(js|css|svg))",
                 [](const httplib::Request& req, httplib::Response& res) {
                     const ViewAsset* asset = findViewAsset(req.path);
                     if (asset == nullptr) {
                         refuse(res, 404, "no such file");
                         return;
                     }
                     res.set_content(reinterpret_cast<const char*>(asset->data), asset->size,
                                     asset->contentType);
                 });

    server_->Get("/state", [this](const httplib::Request&, httplib::Response& res) {
        lastStateRequest_.store(Clock::now().time_since_epoch().count());
        std::uint64_t version = 0;
        answerJson(res, 200, currentJson(&version));
    });

    server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        if (streams_.fetch_add(1) >= kMaxStreams) {
            streams_.fetch_sub(1);
            refuse(res, 503, "too many live views are open");
            return;
        }
        auto stream = std::make_shared<Stream>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink& sink) {
                if (!stream->started) {
                    stream->started = true;
                    stream->lastWrite = Clock::now();
                    return sink.write(kRetry, std::strlen(kRetry));
                }
                // At most kMaxEventsPerSecond: the next event waits out the gap first.
                waitForNewer(UINT64_MAX, stream->lastWrite + kEventGap);
                waitForNewer(stream->sent, stream->lastWrite + kStreamPing);
                {
                    std::lock_guard<std::mutex> lock(snapshotMutex_);
                    if (stopping_) {
                        sink.done();
                        return true;
                    }
                }
                std::uint64_t version = 0;
                const std::string json = currentJson(&version);
                std::string event;
                if (version > stream->sent) {
                    event = "id: " + std::to_string(version) + "\ndata: " + json + "\n\n";
                    stream->sent = version;
                } else {
                    event = ": nothing new\n\n";
                }
                stream->lastWrite = Clock::now();
                return sink.write(event.data(), event.size());
            },
            [this](bool) { streams_.fetch_sub(1); });
    });

    server_->Post("/target", [this](const httplib::Request& req, httplib::Response& res) {
        // A page elsewhere can post text without asking first, but never JSON.
        const std::string type = req.get_header_value("Content-Type");
        if (type.compare(0, 16, "application/json") != 0) {
            answerJson(res, 415, errorJson("the body must be sent as application/json"));
            return;
        }
        TargetRequest target;
        std::string why;
        if (!parseTargetRequest(req.body, &target, &why)) {
            answerJson(res, 400, errorJson(why));
            return;
        }
        ViewSnapshot snapshot;
        {
            std::lock_guard<std::mutex> lock(snapshotMutex_);
            snapshot = latest_;
        }
        if (!checkTargetRequest(target, snapshot, &why)) {
            answerJson(res, 400, errorJson(why));
            return;
        }
        if (!targets_.push(target)) {
            answerJson(res, 503, errorJson("too many targets wait for posctl to take them"));
            return;
        }
        answerJson(res, 202,
                   "{\"queued\":{\"address\":" + std::to_string(target.address) + ",\"x\":" +
                       std::to_string(target.x) + ",\"y\":" + std::to_string(target.y) + "}}");
    });
}
