/*
 * Turns the broker's URL into host, port and TLS flag, and takes the login from a file or from two
 * environment variables. The three entry points do not depend on one another and share one
 * contract: the output is reset first, and false comes with a reason in error. After a refused URL
 * the address may be half filled, while credentials are written only once their checks have
 * passed.
 */
#include "mqtt_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace velkctl::mqtt {

namespace {

constexpr size_t kMaxCredentialsFile = 4096;

bool fail(std::string& error, const std::string& why) {
    error = why;
    return false;
}

// A line of the credentials file without its line end; false when it holds a control
// character, which no user name or password of a broker has.
bool clean_line(std::string& line) {
    // Drops the '\r' of a file with CRLF line ends, which the check below would otherwise refuse.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

}  // namespace

bool parse_broker_url(const std::string& url, BrokerAddress& out, std::string& error) {
    out = BrokerAddress();
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
        out.port = 1883;
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        out.tls = true;
        out.port = 8883;
    } else {
        return fail(error, "the broker is mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Comes before the checks that quote the host or the port in their message, so a password put
    // in the URL is not repeated there.
    if (rest.find('@') != std::string::npos)
        return fail(error,
                    "no user or password in the broker's URL: they would show in the process "
                    "list (use --credentials FILE or VELKCOM_MQTT_USER and "
                    "VELKCOM_MQTT_PASSWORD)");
    if (rest.find_first_of("/?#") != std::string::npos)
        return fail(error, "the broker's URL has no path: mqtt://HOST[:PORT]");
    std::string port_text;
    // For "[::1]:1884" close is 4, the host becomes "::1" and the port text "1884". The brackets
    // are needed because the other branch splits at the first colon.
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return fail(error, "an IPv6 address ends with ']'");
        out.host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return fail(error, "only :PORT follows the broker's host");
        if (!after.empty()) port_text = after.substr(1);
        if (after == ":") return fail(error, "no port after ':'");
    } else {
        size_t colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = rest.substr(colon + 1);
            if (port_text.empty()) return fail(error, "no port after ':'");
        }
    }
    if (out.host.empty()) return fail(error, "the broker's URL names no host");
    for (char c : out.host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '[' || c == ']')
            return fail(error, "bad host \"" + out.host + "\"");
    if (!port_text.empty()) {
        int64_t port = 0;
        // The digits-only test holds whatever other spellings parse_number takes, so a sign or a
        // prefix is refused here. With no port text the scheme's default stays.
        if (!parse_number(port_text, 1, 65535, port) ||
            port_text.find_first_not_of("0123456789") != std::string::npos)
            return fail(error, "bad port \"" + port_text + "\" (1 to 65535)");
        out.port = static_cast<int>(port);
    }
    return true;
}

bool read_credentials_file(const std::string& path, Credentials& out, std::string& error) {
    out = Credentials();
    // O_NOFOLLOW makes a symbolic link as the last path component fail, and O_NONBLOCK keeps the
    // open from waiting on a FIFO without a writer, so that the check for a regular file is
    // reached. The checks use fstat on the open descriptor, so they concern the very file that is
    // read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(error, path + ": " + std::strerror(errno));
    struct stat info {};
    std::string text;
    bool ok = fstat(fd, &info) == 0;
    if (ok && !S_ISREG(info.st_mode)) {
        close(fd);
        return fail(error, path + ": not a regular file");
    }
    // Any group or other bit refuses the file: 0640 leaves 040, 0600 leaves 0.
    if (ok && (info.st_mode & 077)) {
        close(fd);
        return fail(error, path + ": others can read or write it; chmod 600 " + path);
    }
    if (ok && info.st_uid != geteuid()) {
        close(fd);
        return fail(error, path + ": belongs to another user");
    }
    char chunk[512];
    for (ssize_t n; ok && (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > kMaxCredentialsFile) {
            close(fd);
            return fail(error, path + ": larger than a user and a password");
        }
    }
    // Kept before close, which may overwrite errno.
    int read_errno = errno;
    close(fd);
    if (!ok) return fail(error, path + ": " + std::strerror(read_errno));
    size_t end = text.find('\n');
    std::string user = text.substr(0, end);
    // Without a line end the whole text is the user and the password is empty.
    std::string password = end == std::string::npos ? "" : text.substr(end + 1);
    size_t password_end = password.find('\n');
    if (password_end != std::string::npos) {
        // Blank lines after the password are tolerated, anything else there is refused:
        // "ann\npw\n\n" passes, "ann\npw\nx" does not.
        if (password.find_first_not_of("\r\n", password_end) != std::string::npos)
            return fail(error, path + ": more than two lines (the user, then the password)");
        password.resize(password_end);
    }
    if (!clean_line(user) || !clean_line(password))
        return fail(error, path + ": a control character in the user or the password");
    // Tested after clean_line, so a first line of just '\r' counts as empty too.
    if (user.empty()) return fail(error, path + ": the first line (the user) is empty");
    out.user = user;
    out.password = password;
    return true;
}

bool credentials_from_environment(Credentials& out, std::string& error) {
    out = Credentials();
    const char* user = std::getenv("VELKCOM_MQTT_USER");
    const char* password = std::getenv("VELKCOM_MQTT_PASSWORD");
    // A variable set to the empty string counts as not set.
    if ((!user || !user[0]) && password && password[0])
        return fail(error, "VELKCOM_MQTT_PASSWORD is set but VELKCOM_MQTT_USER is not");
    if (user) out.user = user;
    if (password) out.password = password;
    return true;
}

}  // namespace velkctl::mqtt
