// Tests of the live view's server over real loopback connections: the gate every request
// passes (token, Host, Origin; no CORS headers, a content security policy on everything), the
// page and its assets from the binary, the snapshot as JSON, targets checked and queued, the
// event stream (each new snapshot, at most 30 a second), a browser that goes away mid-stream
// (no SIGPIPE), and the reasons given when it cannot listen. Raw requests are written by hand
// where a client library would fix the Host header.
#include "view/ViewServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "view/ViewAssets.h"

namespace {

using Clock = std::chrono::steady_clock;

// The status stays 0 when no complete answer arrived, so a failed connection shows up as a wrong
// status in the test that asked for it.
struct Reply {
    int status = 0;
    std::string head;  // status line and headers, lower-cased names
    std::string body;
    bool has(const std::string& name) const {
        return head.find("\n" + name + ":") != std::string::npos;
    }
    // The name must be given in lower case, as parseReply leaves it. The line feed in front keeps
    // a match to the start of a header line. The 3 added to the length stands for that line feed,
    // the colon and the blank: for "content-type", 12 characters, the value starts 15 after the
    // match. A missing header gives "", the same as an empty one.
    std::string header(const std::string& name) const {
        const size_t at = head.find("\n" + name + ": ");
        if (at == std::string::npos) {
            return "";
        }
        const size_t from = at + name.size() + 3;
        return head.substr(from, head.find('\r', from) - from);
    }
};

// The caller owns the descriptor and closes it. On a refused connection it is closed here and -1
// comes back.
int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads from fd until the peer closes or timeoutMs passes with nothing new.
std::string readAll(int fd, int timeoutMs) {
    std::string in;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts anew with every wait, so it limits the silence and not the whole
        // time. That is how an event stream, which stays open, can be read: with 300 ms the call
        // returns once the stream has been quiet that long, and the connection remains usable.
        if (poll(&p, 1, timeoutMs) <= 0) {
            return in;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // 0 means that the peer has closed and a negative value is an error; in both cases what
        // came before is still returned.
        if (n <= 0) {
            return in;
        }
        in.append(buffer, static_cast<size_t>(n));
    }
}

// Splits at the first blank line. Without one the headers are incomplete and an empty Reply goes
// back. The body is kept exactly as it came, so a chunked answer would still contain its chunk
// sizes.
Reply parseReply(const std::string& in) {
    Reply r;
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
        return r;
    }
    // The 2 keeps the line end of the last header, so that header() finds a carriage return after
    // every value.
    r.head = in.substr(0, end + 2);
    // Starts at the first line feed, which leaves the status line alone, and lower-cases each line
    // only up to its colon. Names then compare regardless of how the server writes them, while
    // values keep their case.
    for (size_t i = r.head.find('\n'); i < r.head.size(); i = r.head.find('\n', i + 1)) {
        for (size_t k = i + 1; k < r.head.size() && r.head[k] != ':'; ++k) {
            r.head[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(r.head[k])));
        }
    }
    r.body = in.substr(end + 4);
    // %*d reads the minor version without storing it, so the status is found in HTTP/1.0 and
    // HTTP/1.1 answers alike.
    std::sscanf(in.c_str(), "HTTP/1.%*d %d", &r.status);
    return r;
}

// One request as written, the answer read to the end.
Reply roundTrip(int port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0) {
        return {};
    }
    // A partly written request counts as a failure, since waiting for an answer to it would only
    // run into the timeout.
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return {};
    }
    // Normally this ends when the server closes, as requestText asks it to. A connection kept open
    // would cost the full 5 seconds of silence, and the answer would still be returned.
    const std::string in = readAll(fd, 5000);
    close(fd);
    return parseReply(in);
}

// Puts the text together without correcting it, so that a test can send a wrong Host or Origin. An
// empty host leaves the header out altogether.
std::string requestText(const std::string& method, const std::string& target,
                        const std::string& host, const std::vector<std::string>& headers = {},
                        const std::string& body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\n";
    if (!host.empty()) {
        r += "Host: " + host + "\r\n";
    }
    for (const std::string& h : headers) {
        r += h + "\r\n";
    }
    // A POST with an empty body still states a length of 0, so the server does not have to guess
    // whether a body follows.
    if (!body.empty() || method == "POST") {
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // Asking the server to close gives readAll its end; without it every round trip would wait for
    // the timeout.
    return r + "Connection: close\r\n\r\n" + body;
}

// Only the rate varies, so it serves as the mark of a snapshot: calling again with the same rate
// builds an equal one, which tests turn into the JSON they expect. The targets posted below depend
// on address 1 and the image of 640 by 480.
ViewSnapshot oneRobot(double rate) {
    ViewSnapshot s;
    s.imageWidth = 640;
    s.imageHeight = 480;
    s.arrivalDistance = 55.0;
    s.trackerRate = rate;
    RobotView r;
    r.address = 1;
    r.x = 100.0;
    r.y = 200.0;
    r.diameter = 24.0;
    r.state = ViewState::Driving;
    s.robots.push_back(r);
    return s;
}

// Every test gets a server of its own with a new token and one snapshot already published, so
// versions start at 1 and the first snapshot that a test publishes itself is version 2.
class ViewServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        BindAddress loopback;
        ASSERT_TRUE(parseBindAddress("127.0.0.1", &loopback));
        std::string error;
        // Port 0 lets the system choose a free one, which keeps tests that run side by side from
        // colliding. The real number is known only after start(), so port_ and host_ are filled in
        // afterwards.
        ASSERT_TRUE(server_.start(loopback, 0, makeViewToken(), &error)) << error;
        port_ = server_.port();
        host_ = "127.0.0.1:" + std::to_string(port_);
        token_ = server_.token();
        ASSERT_TRUE(server_.publish(oneRobot(30.0)));
    }

    // Adds its own question mark, so the path must not have a query yet.
    std::string withToken(const std::string& path) const { return path + "?token=" + token_; }
    std::string origin() const { return "http://" + host_; }

    ViewServer server_;
    int port_ = 0;
    std::string host_;
    std::string token_;
};

// Requests are sent one after another to the same server, and the headers that protect the page
// are checked on refusals as well as on successes.
TEST_F(ViewServerTest, EveryRequestPassesTheGate) {
    const std::string json = "Content-Type: application/json";
    const std::string target = R"({"address":1,"x":320,"y":240})";
    std::string offByOne = token_;
    // The replacement is chosen by the digit that is there, so the token surely changes and stays
    // valid hex: a final 0 becomes 1, and any other digit becomes 0.
    offByOne.back() = offByOne.back() == '0' ? '1' : '0';
    struct Case {
        const char* legend;
        std::string request;
        int status;
    };
    // The request without Host is written as HTTP/1.0, which allows that, so the refusal cannot be
    // put down to the protocol version. The 404 cases carry a right token: a path is told to be
    // unknown only to those who may ask. A browser sends text/plain to another site without a
    // preflight, which is why the content type has to be JSON.
    const Case cases[] = {
        {"no token", requestText("GET", "/state", host_), 403},
        {"a wrong token", requestText("GET", "/state?token=abc", host_), 403},
        {"a token one digit off", requestText("GET", "/state?token=" + offByOne, host_), 403},
        {"the token in the query", requestText("GET", withToken("/state"), host_), 200},
        {"the token as a bearer header",
         requestText("GET", "/state", host_, {"Authorization: Bearer " + token_}), 200},
        {"a wrong bearer token beside a right query token",
         requestText("GET", withToken("/state"), host_, {"Authorization: Bearer abc"}), 403},
        {"the page without the token", requestText("GET", "/", host_), 403},
        {"the script without the token", requestText("GET", "/arena.js", host_), 403},
        {"a rebound name in Host",
         requestText("GET", withToken("/state"), "evil.example:" + std::to_string(port_)), 403},
        {"localhost in Host",
         requestText("GET", withToken("/state"), "localhost:" + std::to_string(port_)), 200},
        {"no Host at all", "GET " + withToken("/state") + " HTTP/1.0\r\n\r\n", 403},
        {"a GET from another origin",
         requestText("GET", withToken("/state"), host_, {"Origin: http://evil.example"}), 403},
        {"a POST from another origin",
         requestText("POST", withToken("/target"), host_, {json, "Origin: http://evil.example"},
                     target),
         403},
        {"a preflight from another origin",
         requestText("OPTIONS", withToken("/target"), host_,
                     {"Origin: http://evil.example", "Access-Control-Request-Method: POST"}),
         403},
        {"a POST from the page's own origin",
         requestText("POST", withToken("/target"), host_, {json, "Origin: " + origin()}, target),
         202},
        {"a POST of text, as another site could send without asking",
         requestText("POST", withToken("/target"), host_, {"Content-Type: text/plain"}, target),
         415},
        {"a path that does not exist", requestText("GET", withToken("/secret"), host_), 404},
        {"the page under a file name", requestText("GET", withToken("/index.html"), host_), 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const Reply r = roundTrip(port_, c.request);
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        // Searching for the common start of the names covers the whole family of CORS headers,
        // since one of them would be enough to open an answer to other origins.
        EXPECT_EQ(r.head.find("\naccess-control-"), std::string::npos) << r.head;
        EXPECT_NE(r.header("content-security-policy").find("default-src 'none'"), std::string::npos)
            << r.head;
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
    // Of the three POSTs, only the one from the page's own origin got through.
    TargetRequest out[TargetQueue::kCapacity];
    EXPECT_EQ(server_.targets().drain(out, TargetQueue::kCapacity), 1u);
}

// The browser asks for the script and the style sheet in requests of their own, and these pass the
// same gate as the page. The page therefore has to be sent with the token already in its links and
// no placeholder left.
TEST_F(ViewServerTest, ServesThePageAndItsAssetsFromTheBinary) {
    const Reply page = roundTrip(port_, requestText("GET", withToken("/"), host_));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("src=\"/arena.js?token=" + token_ + "\""), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/arena.css?token=" + token_ + "\""), std::string::npos);
    EXPECT_EQ(page.body.find("{{token}}"), std::string::npos);
    // Nothing comes from any other origin, and nothing runs inline.
    const std::string policy = page.header("content-security-policy");
    for (const char* part : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                             "connect-src 'self'", "frame-ancestors 'none'"}) {
        EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
    }
    // One word covers both 'unsafe-inline' and 'unsafe-eval', which would undo the limits checked
    // above.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    // Each search gives the position of its first match, so the two agree when the page's first
    // "http:" is the namespace, and also when it contains neither and both are npos.
    EXPECT_EQ(page.body.find("http:"), page.body.find("http://www.w3.org/2000/svg"))
        << "the page names no other place than the SVG namespace";

    struct Case {
        const char* path;
        const char* type;
    };
    const Case assets[] = {{"/arena.js", "text/javascript; charset=utf-8"},
                           {"/arena.css", "text/css; charset=utf-8"},
                           {"/icon.svg", "image/svg+xml"}};
    for (const Case& c : assets) {
        SCOPED_TRACE(c.path);
        // The asset is fetched directly from the table in the binary, to have the bytes that the
        // answer must match.
        const ViewAsset* asset = findViewAsset(c.path);
        ASSERT_NE(asset, nullptr);
        const Reply r = roundTrip(port_, requestText("GET", withToken(c.path), host_));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), c.type);
        // The size is passed explicitly, so the comparison needs no closing zero in the data.
        EXPECT_EQ(r.body, std::string(reinterpret_cast<const char*>(asset->data), asset->size));
        // An asset embedded as empty would match an empty answer, and this is what catches it.
        EXPECT_GT(asset->size, 100u);
    }
}

// The second argument of snapshotJson is the version, which counts the snapshots published: 1 from
// SetUp, then 2. The body must equal that JSON byte for byte.
TEST_F(ViewServerTest, StateIsTheLastSnapshotPublished) {
    Reply r = roundTrip(port_, requestText("GET", withToken("/state"), host_));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, snapshotJson(oneRobot(30.0), 1));

    ViewSnapshot next = oneRobot(12.5);
    // Quotes and a line feed have to be escaped in JSON, so a reason sent raw would break the
    // answer for the page.
    next.robots[0].reason = "a \"quoted\"\nreason";
    ASSERT_TRUE(server_.publish(next));
    r = roundTrip(port_, requestText("GET", withToken("/state"), host_));
    EXPECT_EQ(r.body, snapshotJson(next, 2));
}

// A good target goes from the POST into the queue and from there to the test, which plays the
// loop. Refused ones must get their reason as JSON and leave no trace in the queue.
TEST_F(ViewServerTest, TargetsAreCheckedQueuedAndWakeTheLoop) {
    const auto post = [&](const std::string& body) {
        return roundTrip(port_, requestText("POST", withToken("/target"), host_,
                                            {"Content-Type: application/json"}, body));
    };
    struct Case {
        const char* legend;
        const char* body;
        int status;
        const char* answer;
    };
    // The raw string with the delimiter j contains a parenthesis followed by a quote, after 479,
    // which would end a plain raw string too early.
    const Case cases[] = {
        {"a target in the image", R"({"address":1,"x":320,"y":240})", 202,
         R"({"queued":{"address":1,"x":320,"y":240}})"},
        {"a robot not driven", R"({"address":9,"x":320,"y":240})", 400,
         R"({"error":"unknown address 9; posctl drives 1"})"},
        {"outside the image", R"({"address":1,"x":320,"y":480})", 400,
         R"j({"error":"y=480 is outside the image (0..479)"})j"},
        {"not a whole number", R"({"address":1,"x":320.5,"y":240})", 400,
         R"({"error":"x is not a whole number"})"},
        {"not JSON", "x=1&y=2", 400,
         R"({"error":"the body must be a JSON object {\"address\":A,\"x\":X,\"y\":Y}"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const Reply r = post(c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, c.answer);
    }
    // The timeout is 0, so the target must already be signalled by the time its 202 has reached
    // the client.
    pollfd p{server_.targets().wakeFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "a queued target wakes a loop waiting in poll()";
    TargetRequest out[TargetQueue::kCapacity];
    // Exactly one of the five bodies was accepted. This drain also empties the queue, which the
    // filling below needs: a target left over would make the last 202 a 503.
    ASSERT_EQ(server_.targets().drain(out, TargetQueue::kCapacity), 1u);
    EXPECT_EQ(out[0].address, 1);
    EXPECT_EQ(out[0].x, 320);
    EXPECT_EQ(out[0].y, 240);

    // A loop that stops taking them: the queue fills, then says so.
    for (size_t i = 0; i < TargetQueue::kCapacity; ++i) {
        ASSERT_EQ(post(R"({"address":1,"x":1,"y":1})").status, 202);
    }
    // The same body was accepted just before, so the status blames the server's state (503) and
    // not the request (400).
    const Reply full = post(R"({"address":1,"x":1,"y":1})");
    EXPECT_EQ(full.status, 503);
    EXPECT_NE(full.body.find("too many targets"), std::string::npos);
}

// What one client of /events has received.
struct EventLog {
    // Guards text, which the reading thread extends while the test looks at it. data() takes the
    // lock itself, so it must not be called with the lock held.
    std::mutex mutex;
    std::string text;
    // Returns copies, which stay valid while the stream goes on growing the text.
    std::vector<std::string> data() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (size_t at = text.find("data: "); at != std::string::npos;
             at = text.find("data: ", at + 1)) {
            // The 6 is the length of "data: ". For an event line holding {"a":1} at position 0,
            // the line feed is at 13 and 13 - 0 - 6 gives the 7 characters of the JSON.
            out.push_back(text.substr(at + 6, text.find('\n', at) - at - 6));
        }
        return out;
    }
};

// The condition is tried before the clock is looked at, so one that already holds succeeds even
// with no time left. On false the caller has to fail the test itself.
bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(ViewServerTest, EventsCarryEachNewSnapshotAtMost30ASecond) {
    EventLog log;
    // Get() returns only when the stream ends, so it needs a thread of its own while the test
    // publishes.
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", port_);
        // The time allowed for silence is longer than the waits in this test, so a quiet stretch
        // does not make the client give up.
        client.set_read_timeout(30, 0);
        client.Get(withToken("/events").c_str(), [&](const char* data, size_t length) {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.text.append(data, length);
            // Returning true tells the client to go on reading; false would cancel the request.
            return true;
        });
    });
    // The snapshot was published before this client connected, so a new stream has to begin with
    // the current state and not wait for the next change.
    ASSERT_TRUE(waitFor([&] { return log.data().size() == 1; }, 10.0));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        // The retry line tells the browser to wait 1000 ms before it connects again, and it has to
        // come ahead of the first event.
        EXPECT_EQ(log.text.rfind("retry: 1000\n\n", 0), 0u) << log.text;
    }
    EXPECT_EQ(log.data()[0], snapshotJson(oneRobot(30.0), 1));

    // 201 snapshots in about a second: the stream thins them to at most 30 a second, and the
    // last one always arrives.
    const auto start = Clock::now();
    for (int i = 0; i <= 200; ++i) {
        // publish() may report false, and then the same snapshot is offered again. The expected
        // version 202 rests on each of the 201 being accepted.
        while (!server_.publish(oneRobot(i))) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One snapshot from SetUp and the 201 from the loop make version 202.
    const std::string last = snapshotJson(oneRobot(200), 202);
    ASSERT_TRUE(waitFor([&] { return log.data().back() == last; }, 10.0)) << log.data().back();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The first event came before the clock was started, so it is left out of the count.
    const size_t events = log.data().size() - 1;
    // The 2 allows for events at both edges of the measured time. At 30 a second and 1.2 s, up to
    // 36 + 2 = 38 events pass.
    EXPECT_LE(static_cast<double>(events), seconds * ViewServer::kMaxEventsPerSecond + 2.0)
        << events << " events in " << seconds << " s";
    // The upper limit alone would also accept a stream that sends nothing but the last snapshot.
    EXPECT_GE(events, 2u);
    // No snapshot is sent twice, and they come in order.
    std::vector<std::string> data = log.data();
    for (size_t i = 1; i < data.size(); ++i) {
        // {"version": has 11 characters, and atol stops at the first character after the digits.
        // Gaps between versions are expected, as snapshots are skipped; only a repeat or a step
        // back fails.
        long before = std::atol(data[i - 1].c_str() + 11);  // after {"version":
        long now = std::atol(data[i].c_str() + 11);
        EXPECT_LT(before, now);
    }

    // Stopping the server ends the open stream instead of waiting for it.
    server_.stop();
    reader.join();
}

// Atomic because the signal can arrive on a server thread while the test reads the count.
std::atomic<int> pipeSignals{0};
void countPipeSignal(int) {
    ++pipeSignals;
}

// posctl stops on SIGPIPE (its output closed); a browser closing its end must not look like
// that, and the library must not take the handler away.
TEST(ViewServerSignals, ABrowserThatGoesAwayRaisesNoSigpipe) {
    // counting is the handler under test, before keeps the earlier one for the end, and during
    // receives what is installed once the server runs.
    struct sigaction counting {
    }, before{}, during{};
    counting.sa_handler = countPipeSignal;
    sigemptyset(&counting.sa_mask);
    // Installed before the server starts, so that a change made during its start can be seen
    // below.
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &before), 0);

    BindAddress loopback;
    ASSERT_TRUE(parseBindAddress("127.0.0.1", &loopback));
    ViewServer server;
    std::string error;
    ASSERT_TRUE(server.start(loopback, 0, makeViewToken(), &error)) << error;
    // With no new action given, sigaction only reads the current one.
    sigaction(SIGPIPE, nullptr, &during);
    EXPECT_EQ(during.sa_handler, countPipeSignal) << "the server changed the SIGPIPE handler";
    server.publish(oneRobot(0));

    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string events = "/events?token=" + server.token();
    for (int round = 0; round < 3; ++round) {
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        const std::string request = requestText("GET", events, host);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        // Nothing is published meanwhile, so this returns after 300 ms of silence with the stream
        // still open. The data shows that the stream was really running before it is closed.
        EXPECT_NE(readAll(fd, 300).find("data: "), std::string::npos);
        // Closed while the stream waits for the next snapshot, which then goes to nobody.
        close(fd);
        // The first write after the close can still succeed, because the kernel learns of it only
        // from the peer's reset; a later write is the one that would raise the signal. Hence many
        // snapshots, spread over about 200 ms so that the limit on events lets several through.
        for (int i = 1; i <= 20; ++i) {
            server.publish(oneRobot(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(pipeSignals.load(), 0);
    // The broken streams must not have harmed the server, so an ordinary request has to work
    // afterwards.
    EXPECT_EQ(
        roundTrip(server.port(), requestText("GET", "/state?token=" + server.token(), host)).status,
        200);
    // The server stops while the counting handler is still installed, so none of its threads can
    // meet the restored action with a late write.
    server.stop();
    sigaction(SIGPIPE, &before, nullptr);
}

// The descriptors are kept open until the end, because a closed stream could make room for another
// and the refusal would not come.
TEST_F(ViewServerTest, OnlySoManyStreamsAtOnce) {
    std::vector<int> open;
    const std::string request = requestText("GET", withToken("/events"), host_);
    for (int i = 0; i < ViewServer::kMaxStreams; ++i) {
        const int fd = connectTo(port_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        // Waiting for each answer makes sure that the stream has been admitted before the next one
        // is tried.
        EXPECT_NE(readAll(fd, 300).find("200 OK"), std::string::npos) << i;
        open.push_back(fd);
    }
    // The extra stream must be turned away at once and not wait for a free place.
    const Reply refused = roundTrip(port_, request);
    EXPECT_EQ(refused.status, 503);
    // The rest still answers.
    EXPECT_EQ(roundTrip(port_, requestText("GET", withToken("/state"), host_)).status, 200);
    for (int fd : open) {
        close(fd);
    }
}

TEST(ViewServerStart, SaysWhyItCannotListen) {
    BindAddress loopback;
    ASSERT_TRUE(parseBindAddress("127.0.0.1", &loopback));
    ViewServer first;
    std::string error;
    ASSERT_TRUE(first.start(loopback, 0, makeViewToken(), &error)) << error;

    ViewServer second;
    // The first server still holds the port that the system gave it, so this start is certain to
    // collide.
    EXPECT_FALSE(second.start(loopback, first.port(), makeViewToken(), &error));
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                         ": the port is taken by another program");

    // 192.0.2.0/24 is kept for documentation: no machine has it.
    BindAddress elsewhere;
    ASSERT_TRUE(parseBindAddress("192.0.2.1", &elsewhere));
    ViewServer third;
    // The port plays no part in this failure: binding to an address that no interface has fails
    // first, and the message must name that cause and not a taken port.
    EXPECT_FALSE(third.start(elsewhere, 8765, makeViewToken(), &error));
    EXPECT_EQ(error,
              "cannot listen on 192.0.2.1:8765: 192.0.2.1 is not an address of this machine");
}

TEST(ViewServerStart, TheUrlNamesTheAddressPortAndToken) {
    BindAddress any;
    ASSERT_TRUE(parseBindAddress("0.0.0.0", &any));
    ViewServer server;
    std::string error;
    ASSERT_TRUE(server.start(any, 0, makeViewToken(), &error)) << error;
    EXPECT_EQ(server.url(),
              "http://127.0.0.1:" + std::to_string(server.port()) + "/?token=" + server.token());
    EXPECT_EQ(server.token().size(), 64u);
}

}  // namespace
