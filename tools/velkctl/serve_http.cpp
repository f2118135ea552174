/*
 * Puts the panel behind HTTP: a request passes the pre-routing check, its parameters become typed
 * and range-checked values, one Panel method does the work, and its status and JSON go back. The
 * constructor registers the routes, so bind() and run() have only to open the port and serve.
 * Helpers that find a bad parameter throw BadRequest, which ends the request with 400 before a
 * command is sent. Handlers run on the server's pool threads, several at once, and rely on Panel
 * to lock the state they share.
 */
#include "serve_http.h"

#include <httplib.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "cli.h"
#include "json.h"
#include "serve_access.h"
#include "serve_panel.h"

namespace velkctl {

namespace page {
// `size` says how much is sent, so `data` needs no zero byte at its end.
struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    size_t size;
};
const EmbeddedFile* embedded_files(size_t* count);
}  // namespace page

namespace {

constexpr const char* kJson = "application/json";
// Every open event stream keeps one of these threads, and so does a connection kept alive
// between requests; the streams are limited so that a stop always finds a thread.
constexpr size_t kServerThreads = 32;
// With all 8 streams open, 24 of the 32 threads are left for short requests.
constexpr size_t kMaxStreams = 8;
constexpr time_t kKeepAliveSeconds = 2;
// Also the longest time an idle stream waits in next_update() before it checks again whether the
// server is stopping.
constexpr std::chrono::milliseconds kHeartbeat{100};

// A bad request parameter: the handler answers 400 with the message.
struct BadRequest {
    std::string message;
};

// The replies describe live state, so no cache may keep them: a stored status would show an axis
// where it no longer is.
void send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply.json, kJson);
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send(res, {status, Json().begin_object().field("error", message).end_object().text()});
}

const std::string& param(const httplib::Request& req, const char* name) {
    auto it = req.params.find(name);
    if (it == req.params.end()) throw BadRequest{std::string("missing parameter \"") + name + "\""};
    return it->second;
}

// Parses into 64 bits and checks the range there, so that callers can narrow the result without
// losing digits.
int64_t number_param(const httplib::Request& req, const char* name, int64_t low, int64_t high) {
    const std::string& text = param(req, name);
    int64_t value = 0;
    if (!parse_number(text, low, high, value))
        throw BadRequest{std::string("bad ") + name + " \"" + text + "\" (" + std::to_string(low) +
                         " to " + std::to_string(high) + ")"};
    return value;
}

// A 32-bit word, signed or as its two's complement up to 0xFFFFFFFF.
int32_t word_param(const httplib::Request& req, const char* name) {
    // Going through uint32_t wraps modulo 2^32, which is defined for negative numbers as well: -1
    // and 4294967295 both become the word 0xFFFFFFFF and come back as -1.
    return static_cast<int32_t>(
        static_cast<uint32_t>(number_param(req, name, INT32_MIN, UINT32_MAX)));
}

// Page ids are the page's own choice: letters, digits, '-' and '_', 1 to 64 of them.
std::string page_param(const httplib::Request& req) {
    // The length is checked along with the characters, so an empty id fails although the loop
    // finds nothing wrong with it. The cast in the loop keeps bytes above 0x7F from reaching
    // isalnum as negative values, which would be undefined behaviour.
    const std::string& page = param(req, "page");
    bool ok = !page.empty() && page.size() <= 64;
    for (char ch : page)
        ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_');
    if (!ok) throw BadRequest{"bad page id (1 to 64 letters, digits, '-' or '_')"};
    return page;
}

// Without "addr" the addresses 0 to 31 are read. The limit of 32 is a precondition of
// Panel::read_table, which copies the list into the first half of a 64-word block.
std::vector<int32_t> address_list(const httplib::Request& req, int32_t max_address) {
    std::vector<int32_t> addresses;
    if (!req.has_param("addr")) {
        for (int32_t a = 0; a < 32; ++a) addresses.push_back(a);
        return addresses;
    }
    std::vector<int64_t> list;
    std::string why;
    if (!parse_number_list(req.get_param_value("addr"), 0, max_address, 32, list, &why))
        throw BadRequest{"bad addr list: " + why +
                         " (at most 32 distinct addresses, e.g. 0-31 or 0x100,5)"};
    // Narrowing from 64 to 32 bits loses nothing here: the list was checked against max_address,
    // itself an int32_t.
    addresses.assign(list.begin(), list.end());
    return addresses;
}

// "address:value,address:value": at most 32 distinct addresses.
std::vector<std::pair<int32_t, int32_t>> entry_list(const httplib::Request& req,
                                                    int32_t max_address) {
    const std::string& text = param(req, "entries");
    std::vector<std::pair<int32_t, int32_t>> entries;
    size_t at = 0;
    // `at` may equal the size, so that a trailing comma yields an empty last item and is refused:
    // in "5:7," the second round starts at 4, finds no colon and throws. Plain "5:7" leaves `at`
    // at 4, past its size of 3, and the loop ends.
    while (at <= text.size() && !text.empty()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        size_t colon = item.find(':');
        int64_t address = 0;
        int64_t value = 0;
        if (colon == std::string::npos ||
            !parse_number(item.substr(0, colon), 0, max_address, address) ||
            !parse_number(item.substr(colon + 1), INT32_MIN, UINT32_MAX, value))
            throw BadRequest{"bad entry \"" + item + "\" (address:value)"};
        // Compares the parsed numbers and not the text, so two spellings of one address count as
        // the same.
        for (const auto& e : entries)
            if (e.first == address)
                throw BadRequest{"address " + std::to_string(address) + " given twice"};
        entries.emplace_back(static_cast<int32_t>(address),
                             static_cast<int32_t>(static_cast<uint32_t>(value)));
        // Panel::write_table takes only the first 32 entries into its block, so a longer list is
        // refused here instead of being cut short there.
        if (entries.size() > 32) throw BadRequest{"at most 32 entries"};
        at = end + 1;
    }
    if (entries.empty()) throw BadRequest{"no entries"};
    return entries;
}

// The type has to be right because the files go out with "nosniff": a browser then refuses a
// script or style sheet sent under another type. A name that ends in neither .html nor .css is
// taken for a script.
const char* content_type(const std::string& name) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0)
        return "text/html; charset=utf-8";
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".css") == 0)
        return "text/css; charset=utf-8";
    return "text/javascript; charset=utf-8";
}

// The host of a Host header: "[::1]:8470" gives "[::1]", "localhost:8470" "localhost".
std::string host_of(const std::string& header) {
    // A bracketed host is cut after its "]", since the first colon would fall inside the IPv6
    // address. If the "]" is missing, npos + 1 wraps to 0 and the result is empty, which names no
    // loopback address.
    if (!header.empty() && header.front() == '[') return header.substr(0, header.find(']') + 1);
    return header.substr(0, header.find(':'));
}

}  // namespace

// Keeps httplib out of the header. The panel is held by reference and must outlive the server.
struct PageServer::Impl {
    Panel& panel;
    std::string token;
    bool loopback_only;
    httplib::Server server;

    Impl(Panel& p, std::string t, bool loopback)
        : panel(p), token(std::move(t)), loopback_only(loopback) {}

    bool on_link(int axis) const { return panel.on_link(axis); }

    // Both checks are needed: the range keeps the number small enough to narrow, and on_link()
    // keeps out axes that were not found. The panel indexes its per-axis arrays with this number
    // and does not check it again.
    int axis_param(const httplib::Request& req) {
        int axis = static_cast<int>(number_param(req, "axis", 0, 15));
        if (!on_link(axis))
            throw BadRequest{"axis " + std::to_string(axis) + " is not on the link"};
        return axis;
    }

    // Runs a handler; a bad parameter becomes 400.
    template <typename F>
    httplib::Server::Handler handler(F body) {
        // `body` is captured by value because the handler is stored in the server and runs long
        // after this call has returned. Only BadRequest is caught; other exceptions pass on to
        // httplib.
        return [this, body](const httplib::Request& req, httplib::Response& res) {
            try {
                send(res, body(req));
            } catch (const BadRequest& bad) {
                send_error(res, 400, bad.message);
            }
        };
    }

    void routes();
    void events(const httplib::Request& req, httplib::Response& res);
};

void PageServer::Impl::routes() {
    // httplib calls this when it starts to listen and owns the pool it gets.
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // Small answers at once: without it a client waits for the delayed ACK on every request.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    // Requests that change something need the token; it travels in a header, which another
    // site's page cannot set without this server's consent (and it never gives one). Table
    // reads need it too: reading a table opens it on the drive. On a loopback address the
    // Host header must name this machine, so that a name of another site that resolves to
    // 127.0.0.1 (DNS rebinding) reaches nothing.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Comes ahead of the token check and covers every path, the page's own files included. A
        // request without a Host header gives an empty host and is refused too.
        if (loopback_only && !is_loopback(host_of(req.get_header_value("Host")))) {
            send_error(res, 403, "this server answers only requests addressed to this machine");
            return httplib::Server::HandlerResponse::Handled;
        }
        bool reads_a_table = req.path == "/api/params" || req.path == "/api/points";
        // HEAD goes with GET because httplib answers it through the same Get routes. Every other
        // method falls through to the token check, so stop and release need the token as well.
        if ((req.method == "GET" || req.method == "HEAD") && !reads_a_table)
            return httplib::Server::HandlerResponse::Unhandled;
        if (!token_matches(token, req.get_header_value("X-Velkctl-Token"))) {
            send_error(res, 403, "this request needs the token that velkctl serve printed");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    size_t count = 0;
    const page::EmbeddedFile* files = page::embedded_files(&count);
    for (size_t i = 0; i < count; ++i) {
        const page::EmbeddedFile& f = files[i];
        std::string name = f.name;
        std::string path = name == "index.html" ? "/" : "/" + name;
        // Capturing `f` copies the pointers and the size, not the bytes, so the embedded data must
        // stay in place as long as the server exists.
        server.Get(path, [f, name](const httplib::Request&, httplib::Response& res) {
            // Nothing from anywhere else: scripts, styles and connections only to this server.
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Cache-Control", "no-store");
            res.set_content(reinterpret_cast<const char*>(f.data), f.size, content_type(name));
        });
    }

    server.Get(
        "/api/status", handler([this](const httplib::Request& req) {
            // Without "axis" the list stays at all axes of the link. One axis that is not on the
            // link fails the whole request, and no partial status is sent.
            std::vector<int> axes = panel.axes();
            if (req.has_param("axis")) {
                std::string why;
                if (!velk::tools::parse_axis_list(req.get_param_value("axis"), axes, &why))
                    throw BadRequest{"bad axis list: " + why + " (e.g. 0,1 or 0-3)"};
                for (int axis : axes)
                    if (!on_link(axis))
                        throw BadRequest{"axis " + std::to_string(axis) + " is not on the link"};
            }
            return panel.status(axes);
        }));
    server.Get("/api/axes",
               handler([this](const httplib::Request&) { return panel.axes_reply(); }));
    server.Get("/api/link", handler([this](const httplib::Request&) { return panel.link(); }));
    server.Get("/api/trace", handler([this](const httplib::Request&) { return panel.trace(); }));
    server.Get("/api/params", handler([this](const httplib::Request& req) {
                   int axis = axis_param(req);
                   // Point -1 selects the parameter table; points proper are 0 to 255, so the two
                   // cannot be confused.
                   return panel.read_table(axis, -1, address_list(req, INT32_MAX));
               }));
    server.Get("/api/points", handler([this](const httplib::Request& req) {
                   int axis = axis_param(req);
                   int point = static_cast<int>(number_param(req, "point", 0, 255));
                   return panel.read_table(axis, point, address_list(req, INT32_MAX - 1024));
               }));
    // Not wrapped in handler(), because the answer is a stream and not a single Reply; a bad page
    // id therefore has to be turned into 400 here.
    server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            events(req, res);
        } catch (const BadRequest& bad) {
            send_error(res, 400, bad.message);
        }
    });

    server.Post("/api/params", handler([this](const httplib::Request& req) {
                    int axis = axis_param(req);
                    return panel.write_table(page_param(req), axis, -1, entry_list(req, INT32_MAX));
                }));
    server.Post("/api/points", handler([this](const httplib::Request& req) {
                    int axis = axis_param(req);
                    int point = static_cast<int>(number_param(req, "point", 0, 255));
                    return panel.write_table(page_param(req), axis, point,
                                             entry_list(req, INT32_MAX - 1024));
                }));
    server.Post("/api/move", handler([this](const httplib::Request& req) {
                    int axis = axis_param(req);
                    bool relative = req.has_param("delta");
                    // The two flags are equal when both parameters are given and when neither is,
                    // so this one comparison refuses both cases.
                    if (relative == req.has_param("position"))
                        throw BadRequest{"give either position or delta"};
                    return panel.move(page_param(req), axis,
                                      word_param(req, relative ? "delta" : "position"), relative);
                }));
    server.Post("/api/home", handler([this](const httplib::Request& req) {
                    int axis = axis_param(req);
                    int mode = req.has_param("mode")
                                   ? static_cast<int>(number_param(req, "mode", 0, 255))
                                   : 0;
                    return panel.home(page_param(req), axis, mode);
                }));
    server.Post("/api/servo", handler([this](const httplib::Request& req) {
                    int axis = axis_param(req);
                    // Compared as exact text: "true", "01" or an empty value is refused rather
                    // than taken for on or off.
                    const std::string& on = param(req, "on");
                    if (on != "1" && on != "0") throw BadRequest{"on is 1 or 0"};
                    return panel.servo(page_param(req), axis, on == "1");
                }));
    server.Post("/api/reset", handler([this](const httplib::Request& req) {
                    int axis = axis_param(req);
                    return panel.reset(page_param(req), axis);
                }));
    server.Post("/api/jog", handler([this](const httplib::Request& req) {
                    int axis = axis_param(req);
                    // Anything but "1" counts as a fresh press, which may start a jog; a
                    // keep-alive can only prolong one.
                    bool keepalive =
                        req.has_param("keepalive") && req.get_param_value("keepalive") == "1";
                    return panel.jog(page_param(req), axis, word_param(req, "speed"), keepalive);
                }));
    server.Post("/api/stop", handler([this](const httplib::Request& req) {
                    // Takes no page id, so a page can stop an axis that another page holds.
                    // Without "axis" every axis on the link is stopped.
                    if (!req.has_param("axis")) return panel.stop_all();
                    return panel.stop(axis_param(req));
                }));
    server.Post("/api/release", handler([this](const httplib::Request& req) {
                    return panel.release(page_param(req));
                }));
}

// Server-sent events: one "status" event per update of the status stream, a comment line
// between them so that a page that went away is noticed within a heartbeat or two.
void PageServer::Impl::events(const httplib::Request& req, httplib::Response& res) {
    std::string page = page_param(req);
    // Each successful open_stream() needs one close_stream(), or the place stays taken and the
    // page keeps its axes. The releaser passed as the last argument below sees to that when
    // httplib is done with the response, whether the stream ended or the connection broke.
    if (!panel.open_stream(page, kMaxStreams)) {
        send_error(res, 503,
                   "already " + std::to_string(kMaxStreams) + " pages open; close one of them");
        return;
    }
    // Number of the last update this stream was given. It is shared because the provider is
    // stored, called once per chunk and runs after this function has returned. Starting at 0 gives
    // a new page the latest update at once, if there has been one.
    auto seen = std::make_shared<uint64_t>(0);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen](size_t, httplib::DataSink& sink) {
            std::string json;
            *seen = panel.next_update(*seen, kHeartbeat, json);
            // Returning false ends the stream. The check stands after the wait, since a stop is
            // most likely to arrive while next_update() is waiting.
            if (panel.stopping() || !server.is_running()) return false;
            std::string chunk = json.empty() ? ": -\n\n" : "event: status\ndata: " + json + "\n\n";
            return sink.write(chunk.data(), chunk.size());
        },
        [this, page](bool) { panel.close_stream(page); });
}

PageServer::PageServer(Panel& panel, std::string token, bool loopback_only)
    : impl_(std::make_unique<Impl>(panel, std::move(token), loopback_only)) {
    impl_->routes();
}

PageServer::~PageServer() {
    stop();
}

bool PageServer::bind(const std::string& host, int port, std::string& error) {
    // The brackets belong to the URL form only; the socket needs the bare address, so "[::1]"
    // becomes "::1".
    std::string bare =
        host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    // With port 0 the system picks the port, and port_ keeps that number for the URL. Both
    // branches leave -1 on failure, so one test below covers them.
    if (port == 0) {
        port_ = impl_->server.bind_to_any_port(bare);
    } else {
        port_ = impl_->server.bind_to_port(bare, port) ? port : -1;
    }
    if (port_ <= 0) {
        error =
            "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void PageServer::run() {
    impl_->server.listen_after_bind();
}

// Called from another thread while run() blocks in its own, and once more by the destructor.
void PageServer::stop() {
    impl_->server.stop();
}

}  // namespace velkctl
