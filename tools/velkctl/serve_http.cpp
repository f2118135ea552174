/*
 * Serves the embedded page and its JSON API over libmicrohttpd, with one thread per connection.
 * on_request() collects a request and refuses what its headers already rule out, then answer()
 * sends it to a page file, to the event stream or to api(), whose handlers check the parameters
 * and call the Panel. A handler throws BadRequest for bad input, and answer() turns that into a
 * 400 reply. PageServer is used in the order bind(), run(), stop(): run() blocks until stop() is
 * called from another thread, then ends the streams and waits for the connections. The
 * ConnectionGuard is told of each stage of a connection from the library's callbacks.
 */
#include "serve_http.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "cli.h"
#include "json.h"
#include "serve_access.h"
#include "serve_connections.h"
#include "serve_panel.h"

namespace velkctl {

namespace page {
struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    size_t size;
};
const EmbeddedFile* embedded_files(size_t* count);
}  // namespace page

namespace {

constexpr const char* kJson = "application/json";
// The bounds of the server. Connections in all and per client address; each connection has a
// thread of its own, which waits while its request is on the line.
constexpr unsigned kMaxConnections = 64;
// Below the total on purpose of the numbers: one address can take 48 of the 64 places, which
// leaves 16 for others.
constexpr unsigned kMaxPerClient = 48;
// A connection's memory for its request line and headers, and the most header lines and body
// bytes a request may have (the API's requests have a handful and none).
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr size_t kMaxHeaders = 64;
constexpr uint64_t kMaxBody = 4096;
constexpr unsigned kIdleSeconds = 4;
constexpr size_t kMaxStreams = 8;
constexpr std::chrono::milliseconds kHeartbeat{100};

// A bad request parameter: the handler answers 400 with the message.
struct BadRequest {
    std::string message;
};

// A request as the handlers see it: its path, method and query parameters.
struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> params;
    bool tokened = false;
    ConnectionGuard::Connection* connection = nullptr;

    bool has_param(const char* name) const { return params.count(name) > 0; }
    // Throws std::out_of_range when the parameter is absent, and answer() catches only BadRequest;
    // callers therefore check has_param() first or use param().
    const std::string& get_param_value(const char* name) const { return params.at(name); }
    ClientHere client_here() const {
        ConnectionGuard::Connection* c = connection;
        // The check captures the connection pointer, not the request, and polls the socket anew at
        // each call. It must not be called after the connection has been closed, because the guard
        // then frees what the pointer refers to.
        return [c] { return ConnectionGuard::client_here(c); };
    }
};

Reply error(int status, const std::string& message) {
    // The text is at least a JSON object and so never empty; on_request() relies on this to tell a
    // refusal from none.
    return {status, Json().begin_object().field("error", message).end_object().text()};
}

const std::string& param(const Request& req, const char* name) {
    auto it = req.params.find(name);
    if (it == req.params.end()) throw BadRequest{std::string("missing parameter \"") + name + "\""};
    // The reference points into the request's own map and is good as long as the request is.
    return it->second;
}

int64_t number_param(const Request& req, const char* name, int64_t low, int64_t high) {
    const std::string& text = param(req, name);
    int64_t value = 0;
    // The limits are part of the message: axis=16 with the range 0 to 15 answers: bad axis "16" (0
    // to 15).
    if (!parse_number(text, low, high, value))
        throw BadRequest{std::string("bad ") + name + " \"" + text + "\" (" + std::to_string(low) +
                         " to " + std::to_string(high) + ")"};
    return value;
}

// A 32-bit word, signed or as its two's complement up to 0xFFFFFFFF.
int32_t word_param(const Request& req, const char* name) {
    // Both spellings of a word end up as the same bits: 4294967295 and -1 each become 0xFFFFFFFF
    // and then -1. The range check comes first, so the cast to 32 bits never drops anything.
    return static_cast<int32_t>(
        static_cast<uint32_t>(number_param(req, name, INT32_MIN, UINT32_MAX)));
}

// Page ids are the page's own choice: letters, digits, '-' and '_', 1 to 64 of them.
std::string page_param(const Request& req) {
    const std::string& page = param(req, "page");
    bool ok = !page.empty() && page.size() <= 64;
    // The cast to unsigned char is needed because isalnum() is undefined for negative values,
    // which bytes above 127 can be where char is signed.
    for (char ch : page)
        ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_');
    if (!ok) throw BadRequest{"bad page id (1 to 64 letters, digits, '-' or '_')"};
    return page;
}

std::vector<int32_t> address_list(const Request& req, int32_t max_address) {
    std::vector<int32_t> addresses;
    // Without an addr parameter the request means addresses 0 to 31. An addr that is present but
    // malformed is an error and does not fall back to this default.
    if (!req.has_param("addr")) {
        for (int32_t a = 0; a < 32; ++a) addresses.push_back(a);
        return addresses;
    }
    std::vector<int64_t> list;
    std::string why;
    if (!parse_number_list(req.get_param_value("addr"), 0, max_address, 32, list, &why))
        throw BadRequest{"bad addr list: " + why +
                         " (at most 32 distinct addresses, e.g. 0-31 or 0x100,5)"};
    // Narrowing from 64 to 32 bits loses nothing, since the parser was given max_address as its
    // upper limit and that is itself an int32_t.
    addresses.assign(list.begin(), list.end());
    return addresses;
}

// "address:value,address:value": at most 32 distinct addresses.
std::vector<std::pair<int32_t, int32_t>> entry_list(const Request& req, int32_t max_address) {
    const std::string& text = param(req, "entries");
    std::vector<std::pair<int32_t, int32_t>> entries;
    size_t at = 0;
    // The condition allows at to equal the size, so that a trailing comma is seen as an empty last
    // entry and refused. For "5:1,6:2" (7 characters) the items end at 3 and 7, and at becomes 4,
    // then 8, which ends the loop. For "5:1," at becomes 4, the item is empty and has no colon,
    // and the request is refused. An empty text skips the loop and is reported as having no
    // entries.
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
        // Compares the parsed numbers, not their spelling, so two ways of writing one address
        // count as a duplicate. With at most 32 entries a linear search is enough.
        for (const auto& e : entries)
            if (e.first == address)
                throw BadRequest{"address " + std::to_string(address) + " given twice"};
        entries.emplace_back(static_cast<int32_t>(address),
                             static_cast<int32_t>(static_cast<uint32_t>(value)));
        if (entries.size() > 32) throw BadRequest{"at most 32 entries"};
        at = end + 1;
    }
    if (entries.empty()) throw BadRequest{"no entries"};
    return entries;
}

const char* content_type(const std::string& name) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0)
        return "text/html; charset=utf-8";
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".css") == 0)
        return "text/css; charset=utf-8";
    // Every other name is served as JavaScript, so an embedded file of another kind needs its own
    // case above.
    return "text/javascript; charset=utf-8";
}

// The host of a Host header: "[::1]:8470" gives "[::1]", "localhost:8470" "localhost".
std::string host_of(const std::string& header) {
    // The brackets stay on, and the colons inside them are not taken for the port's. With no
    // closing bracket find() gives npos, npos + 1 wraps to 0, and the result is empty.
    if (!header.empty() && header.front() == '[') return header.substr(0, header.find(']') + 1);
    return header.substr(0, header.find(':'));
}

}  // namespace

struct PageServer::Impl {
    // Held by reference: the panel must outlive the server and its connection threads.
    Panel& panel;
    std::string token;
    bool loopback_only;
    ConnectionGuard guard{ConnectionLimits{}};
    // Stays -1 until bind() succeeds; run() returns at once while it is negative.
    int listen_fd = -1;
    // Set by bind() from the address it resolved, because run() must tell the library which family
    // the listening socket has.
    bool ipv6 = false;
    std::mutex mutex;
    std::condition_variable stopped_cv;
    // Guarded by the mutex and never reset, so a server that was stopped does not run again. The
    // streams read the atomic flag below instead, without taking the mutex.
    bool stopped = false;
    std::atomic<bool> closing{false};  // the streams end

    Impl(Panel& p, std::string t, bool loopback)
        : panel(p), token(std::move(t)), loopback_only(loopback) {}

    int axis_param(const Request& req) {
        int axis = static_cast<int>(number_param(req, "axis", 0, 15));
        // A number within 0 to 15 is not enough: an axis the panel does not have on the link is
        // refused here with a 400, before a handler gets it.
        if (!panel.on_link(axis))
            throw BadRequest{"axis " + std::to_string(axis) + " is not on the link"};
        return axis;
    }

    // What a request gets: from the page's files, the endpoints, or a refusal.
    MHD_Result answer(MHD_Connection* connection, const Request& req);
    Reply api(const Request& req);
    Reply api_get(const Request& req);
    Reply api_post(const Request& req);
    MHD_Result events(MHD_Connection* connection, const Request& req);

    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                                 const char* method, const char* version, const char* upload_data,
                                 size_t* upload_data_size, void** request_context);
    static void on_completed(void* cls, MHD_Connection* connection, void** request_context,
                             MHD_RequestTerminationCode why);
    static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode what);
};

namespace {

// What the server keeps of one request between the library's calls of its handler.
struct RequestState {
    // Allocated at the first call of on_request() for a request, kept in the library's request
    // context and deleted in on_completed(). The Request inside must live that long because the
    // handlers take references into it.
    Request request;
    uint64_t body = 0;
    bool refused = false;
};

MHD_Result send_reply(MHD_Connection* connection, const Reply& reply) {
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.json.size(), const_cast<char*>(reply.json.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", kJson);
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    // Gives up only this function's reference; a queued response keeps one of its own until it has
    // been sent.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result collect_param(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* params = static_cast<std::map<std::string, std::string>*>(cls);
    // emplace() keeps the first value when a key is repeated: axis=1&axis=2 gives axis 1. A key
    // without a value is stored with an empty one, so has_param() still finds it.
    if (key) params->emplace(key, value ? value : "");
    return MHD_YES;
}

std::string header(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    // A missing header and an empty one both give an empty string.
    return value ? value : "";
}

// The event stream of one page: an update per status round, a comment line between them so
// that a page that went away is noticed within a heartbeat or two.
struct Stream {
    Panel& panel;
    const std::atomic<bool>& closing;
    std::string page;
    // What the last next_update() returned, handed back at the next call so that the panel can
    // tell what this stream already has.
    uint64_t seen = 0;
    std::string pending;
    // How many bytes of pending have gone out; when it equals the size of pending, the next
    // message is due.
    size_t sent = 0;
};

// The library calls this whenever it can take more of the stream. A new message is fetched only
// once the previous one is out completely, so a long one spans several calls: 40000 bytes with
// room for 16384 each time go out as 16384, 16384 and 7232.
ssize_t stream_read(void* cls, uint64_t, char* buffer, size_t max) {
    auto* s = static_cast<Stream*>(cls);
    if (s->sent == s->pending.size()) {
        if (s->panel.stopping() || s->closing) return MHD_CONTENT_READER_END_OF_STREAM;
        std::string json;
        s->seen = s->panel.next_update(s->seen, kHeartbeat, json);
        // Checked again because next_update() may have waited, and the server may have begun to
        // stop in the meantime.
        if (s->panel.stopping() || s->closing) return MHD_CONTENT_READER_END_OF_STREAM;
        s->pending = json.empty() ? ": -\n\n" : "event: status\ndata: " + json + "\n\n";
        s->sent = 0;
    }
    size_t n = std::min(max, s->pending.size() - s->sent);
    std::memcpy(buffer, s->pending.data() + s->sent, n);
    s->sent += n;
    return static_cast<ssize_t>(n);
}

// The library calls this when the response is released, whichever way the stream ended. It gives
// back the place that open_stream() took and frees the Stream, so neither may be done elsewhere
// once the response exists.
void stream_closed(void* cls) {
    auto* s = static_cast<Stream*>(cls);
    s->panel.close_stream(s->page);
    delete s;
}

}  // namespace

void PageServer::Impl::on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                                     MHD_ConnectionNotificationCode what) {
    auto* self = static_cast<Impl*>(cls);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
        // The guard's pointer is stored in the socket context, from which on_request() and
        // on_completed() fetch it for each request on this connection. It is null when the guard
        // could not follow the connection.
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        *socket_context = info ? self->guard.opened(info->connect_fd) : nullptr;
    } else {
        self->guard.closed(static_cast<ConnectionGuard::Connection*>(*socket_context));
        *socket_context = nullptr;
    }
}

void PageServer::Impl::on_completed(void* cls, MHD_Connection* connection, void** request_context,
                                    MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    delete static_cast<RequestState*>(*request_context);
    *request_context = nullptr;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    // A connection can carry several requests; this starts the read limit afresh for the next one,
    // so time spent answering does not count against it.
    if (info)
        self->guard.request_done(static_cast<ConnectionGuard::Connection*>(info->socket_context));
}

// The library calls this several times for one request: first with the headers and a null context,
// then for each piece of a body, and last with a size of 0, when the answer is made. A POST with a
// 10-byte body thus takes at least three calls, and one without a body two. Returning MHD_YES
// without queueing a response means carry on reading.
MHD_Result PageServer::Impl::on_request(void* cls, MHD_Connection* connection, const char* url,
                                        const char* method, const char*, const char* upload_data,
                                        size_t* upload_data_size, void** request_context) {
    (void)upload_data;
    auto* self = static_cast<Impl*>(cls);
    auto* state = static_cast<RequestState*>(*request_context);
    if (!state) {
        // The request line and headers are in: what can be refused on them is refused now,
        // before any body is read.
        state = new RequestState;
        *request_context = state;
        Request& req = state->request;
        req.method = method;
        req.path = url;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        req.connection =
            info ? static_cast<ConnectionGuard::Connection*>(info->socket_context) : nullptr;
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_param, &req.params);
        std::string given = header(connection, "X-Velkctl-Token");
        // EventSource cannot send a header: the stream's token comes in its query.
        if (given.empty() && req.path == "/api/events" && req.has_param("token"))
            given = req.get_param_value("token");
        // The token is judged once, here; the handlers later look only at the flag. A token in the
        // query counts for the event stream alone and is ignored on other paths.
        req.tokened = token_matches(self->token, given);
        // Reported before the checks below, so that a connection that showed the token stops being
        // a candidate for eviction even if this request is refused.
        self->guard.headers_read(req.connection, req.tokened);
        Reply refusal;
        std::string length = header(connection, "Content-Length");
        // With no callback the library only counts the header lines: 64 pass, 65 are refused.
        if (MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr) >
            static_cast<int>(kMaxHeaders)) {
            refusal = error(431, "too many header lines");
        } else if (self->loopback_only && !is_loopback(host_of(header(connection, "Host")))) {
            refusal = error(403, "this server answers only requests addressed to this machine");
        } else if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
            refusal = error(405, "GET, HEAD or POST only");
        } else if (!length.empty() &&
                   (length.size() > 6 ||
                    length.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoull(length) > kMaxBody)) {
            refusal = error(413, "the API takes no body");
        }
        // An untouched Reply has an empty text, which here means that nothing was refused.
        if (!refusal.json.empty()) {
            state->refused = true;
            // The guard's read limit ends here, as this request gets no further reading of
            // interest to a handler.
            self->guard.request_read(req.connection);
            return send_reply(connection, refusal);
        }
        return MHD_YES;
    }
    // Setting the size to 0 tells the library that the piece was consumed; otherwise it would
    // offer the same bytes again.
    if (*upload_data_size > 0) {
        // A body the API does not read; a request without Content-Length has none.
        state->body += *upload_data_size;
        *upload_data_size = 0;
        return MHD_YES;
    }
    // The refusal is already queued, and a request can have only one response.
    if (state->refused) return MHD_YES;
    // Must come before answer(): a handler may wait for the line, and the guard would otherwise
    // count that wait as slow reading and cut the connection.
    self->guard.request_read(state->request.connection);
    return self->answer(connection, state->request);
}

MHD_Result PageServer::Impl::answer(MHD_Connection* connection, const Request& req) {
    // rfind() with position 0 looks only at the start of the path, so this is a test for the
    // prefix.
    if (req.path.rfind("/api/", 0) != 0) {
        size_t count = 0;
        const page::EmbeddedFile* files = page::embedded_files(&count);
        for (size_t i = 0; i < count; ++i) {
            const page::EmbeddedFile& f = files[i];
            std::string name = f.name;
            // index.html is reachable as "/" alone; a request for "/index.html" matches nothing
            // and gets the 404 below.
            if (req.path != (name == "index.html" ? "/" : "/" + name)) continue;
            if (req.method == "POST") break;
            // The files are part of the program and stay in memory for its whole run, so the
            // library may send them without copying.
            MHD_Response* response = MHD_create_response_from_buffer(
                f.size, const_cast<unsigned char*>(f.data), MHD_RESPMEM_PERSISTENT);
            if (!response) return MHD_NO;
            // Nothing from anywhere else: scripts, styles and connections only to this server.
            MHD_add_response_header(
                response, "Content-Security-Policy",
                "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
            MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
            MHD_add_response_header(response, "Cache-Control", "no-store");
            MHD_add_response_header(response, "Content-Type", content_type(name));
            MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
            MHD_destroy_response(response);
            return queued;
        }
        return send_reply(connection, error(404, "no such page"));
    }
    // Only GET opens a stream. A HEAD request for the same path goes on to api_get(), which does
    // not know it and answers 404.
    if (req.path == "/api/events" && req.method == "GET") return events(connection, req);
    Reply reply;
    try {
        reply = api(req);
    } catch (const BadRequest& bad) {
        reply = error(400, bad.message);
    }
    return send_reply(connection, reply);
}

Reply PageServer::Impl::api(const Request& req) {
    // Requests that change something need the token; it travels in a header, which another
    // site's page cannot set without this server's consent (and it never gives one). Table
    // reads need it too: reading a table opens it on the drive. On a loopback address the
    // Host header must name this machine, so that a name of another site that resolves to
    // 127.0.0.1 (DNS rebinding) reaches nothing.
    bool reads_a_table = req.path == "/api/params" || req.path == "/api/points";
    bool get = req.method == "GET" || req.method == "HEAD";
    // An untokened GET of /api/status passes, one of /api/params gets a 403, and so does any
    // untokened POST, a stop included.
    if ((!get || reads_a_table) && !req.tokened)
        return error(403, "this request needs the token that velkctl serve printed");
    return get ? api_get(req) : api_post(req);
}

Reply PageServer::Impl::api_get(const Request& req) {
    if (req.path == "/api/status") {
        // Starts as all the panel's axes; an axis parameter replaces the list. Each axis named
        // must then be on the link, or the whole request is refused.
        std::vector<int> axes = panel.axes();
        if (req.has_param("axis")) {
            std::string why;
            if (!velk::tools::parse_axis_list(req.get_param_value("axis"), axes, &why))
                throw BadRequest{"bad axis list: " + why + " (e.g. 0,1 or 0-3)"};
            for (int axis : axes)
                if (!panel.on_link(axis))
                    throw BadRequest{"axis " + std::to_string(axis) + " is not on the link"};
        }
        // Without the token the answer comes from the polling: such requests, however many,
        // put nothing on the line and never wait in its queue.
        return req.tokened ? panel.status(axes, req.client_here()) : panel.polled_status(axes);
    }
    if (req.path == "/api/axes") return panel.axes_reply();
    if (req.path == "/api/link") return panel.link();
    if (req.path == "/api/trace") return panel.trace();
    if (req.path == "/api/params") {
        int axis = axis_param(req);
        // The -1 in place of a point number selects the parameter table; points are numbered from
        // 0, so 0 could not serve for that.
        return panel.read_table(axis, -1, address_list(req, INT32_MAX), req.client_here());
    }
    if (req.path == "/api/points") {
        int axis = axis_param(req);
        int point = static_cast<int>(number_param(req, "point", 0, 255));
        return panel.read_table(axis, point, address_list(req, INT32_MAX - 1024),
                                req.client_here());
    }
    return error(404, "no such endpoint");
}

Reply PageServer::Impl::api_post(const Request& req) {
    const std::string& p = req.path;
    // A stop is never refused and is carried out also when its client is gone.
    if (p == "/api/stop") {
        // No axis parameter means all axes. With one, it must still be valid: a bad number gives a
        // 400 and does not widen the stop to the others.
        if (!req.has_param("axis")) return panel.stop_all();
        return panel.stop(axis_param(req));
    }
    if (p == "/api/release") return panel.release(page_param(req));
    // Unknown paths are sorted out before any parameter is read, so that they get a 404 and not a
    // complaint about a missing axis.
    if (p != "/api/params" && p != "/api/points" && p != "/api/move" && p != "/api/home" &&
        p != "/api/servo" && p != "/api/reset" && p != "/api/jog")
        return error(404, "no such endpoint");
    int axis = axis_param(req);
    ClientHere here = req.client_here();
    if (p == "/api/params")
        return panel.write_table(page_param(req), axis, -1, entry_list(req, INT32_MAX), here);
    if (p == "/api/points") {
        int point = static_cast<int>(number_param(req, "point", 0, 255));
        return panel.write_table(page_param(req), axis, point, entry_list(req, INT32_MAX - 1024),
                                 here);
    }
    if (p == "/api/move") {
        bool relative = req.has_param("delta");
        // True for both and for neither: the two sides are equal exactly when position and delta
        // are both given or both absent.
        if (relative == req.has_param("position"))
            throw BadRequest{"give either position or delta"};
        return panel.move(page_param(req), axis, word_param(req, relative ? "delta" : "position"),
                          relative, here);
    }
    if (p == "/api/home") {
        // Mode 0 is used when none is given; a mode that is given but malformed is still an error.
        int mode = req.has_param("mode") ? static_cast<int>(number_param(req, "mode", 0, 255)) : 0;
        return panel.home(page_param(req), axis, mode, here);
    }
    if (p == "/api/servo") {
        const std::string& on = param(req, "on");
        if (on != "1" && on != "0") throw BadRequest{"on is 1 or 0"};
        return panel.servo(page_param(req), axis, on == "1", here);
    }
    if (p == "/api/reset") return panel.reset(page_param(req), axis, here);
    // Only jog is left at this point. A new endpoint needs its name in the list above and also its
    // own branch before this line, or it would be carried out as a jog. A keepalive other than "1"
    // counts as absent.
    bool keepalive = req.has_param("keepalive") && req.get_param_value("keepalive") == "1";
    return panel.jog(page_param(req), axis, word_param(req, "speed"), keepalive, here);
}

// Server-sent events. A stream needs the token (in its query: EventSource sends no headers),
// so that no other site's page can take the streams' places or keep a page's hold alive.
MHD_Result PageServer::Impl::events(MHD_Connection* connection, const Request& req) {
    if (!req.tokened)
        return send_reply(
            connection, error(403, "the event stream needs the token that velkctl serve printed"));
    std::string page;
    try {
        page = page_param(req);
    } catch (const BadRequest& bad) {
        return send_reply(connection, error(400, bad.message));
    }
    // Taken only after the token and the page id have been checked, so a refused request never
    // occupies one of the eight places. From here on each way out has to give the place back
    // through stream_closed().
    if (!panel.open_stream(page, kMaxStreams))
        return send_reply(connection, error(503, "already " + std::to_string(kMaxStreams) +
                                                     " pages open; close one of them"));
    auto* stream = new Stream{panel, closing, page, 0, std::string(), 0};
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024,
                                                               stream_read, stream, stream_closed);
    if (!response) {
        // Without a response the library has nothing to release and will not call stream_closed(),
        // so it is called by hand.
        stream_closed(stream);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    // If queueing failed, this drops the last reference and the library calls stream_closed() now;
    // otherwise that happens when the stream ends. The stream must not be touched after this.
    MHD_destroy_response(response);
    return queued;
}

PageServer::PageServer(Panel& panel, std::string token, bool loopback_only)
    : impl_(std::make_unique<Impl>(panel, std::move(token), loopback_only)) {}

PageServer::~PageServer() {
    // Only signals: run() works on the same Impl, so the thread in it has to be joined before the
    // server is destroyed.
    stop();
}

bool PageServer::bind(const std::string& host, int port, std::string& error_text) {
    // getaddrinfo() takes an IPv6 address without brackets: [::1] becomes ::1. Messages keep the
    // host as it was given.
    std::string bare =
        host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    auto fail = [&](const std::string& why) {
        error_text = "cannot listen on " + host + ":" + std::to_string(port) + ": " + why;
        return false;
    };
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int looked_up = getaddrinfo(bare.c_str(), service.c_str(), &hints, &found);
    if (looked_up != 0 || !found) return fail(gai_strerror(looked_up));
    // Uses the first address found and tries no others.
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(found);
        return fail(std::strerror(errno));
    }
    // SO_REUSEADDR lets a restarted server take its port while old connections linger; never
    // SO_REUSEPORT, with which a second server on the port would take half the requests.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 64) == 0;
    // Saved at once, because freeaddrinfo() and close() may change errno before the message is
    // made.
    int bind_errno = errno;
    impl_->ipv6 = found->ai_family == AF_INET6;
    freeaddrinfo(found);
    if (!bound) {
        close(fd);
        return fail(std::strerror(bind_errno));
    }
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // Asks the socket for its real port: when port 0 was requested, the kernel chose one at bind
    // time, and port() has to report that one.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port_ =
        ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    impl_->listen_fd = fd;
    return true;
}

void PageServer::run() {
    Impl& i = *impl_;
    std::unique_lock<std::mutex> lock(i.mutex);
    // A stop() that came before run() is honoured here: the server then never starts.
    if (i.stopped || i.listen_fd < 0) return;
    // A thread per connection lets a handler block, on the panel or in a stream's wait, without
    // holding up the others, such as one that brings a stop.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                     MHD_USE_POLL | MHD_USE_ITC;
    if (i.ipv6) flags |= MHD_USE_IPv6;
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::on_request, &i, MHD_OPTION_LISTEN_SOCKET, i.listen_fd,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        kMaxPerClient, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::on_completed, &i, MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &i,
        MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(512 * 1024),
        MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
    if (!daemon) {
        std::fprintf(stderr, "velkctl: the HTTP server did not start\n");
        return;
    }
    // The wait releases the mutex, which stop() needs in order to set the flag; the predicate
    // covers wake-ups without a stop.
    i.stopped_cv.wait(lock, [&] { return i.stopped; });
    lock.unlock();
    // Set before the daemon is stopped, so that the streams end by themselves; MHD_stop_daemon()
    // waits for their threads.
    i.closing = true;
    // Waits for every connection's thread; each ends within a heartbeat or its request's
    // bounded wait for the line.
    MHD_stop_daemon(daemon);
}

void PageServer::stop() {
    Impl& i = *impl_;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        // Set under the mutex, so that it cannot fall between run()'s check of the flag and its
        // wait, where the notification would be lost. Calling stop() again does no harm. It
        // returns at once; the server is down only when run() has returned.
        i.stopped = true;
    }
    i.stopped_cv.notify_all();
}

}  // namespace velkctl
