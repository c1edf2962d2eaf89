// SPDX-License-Identifier: MIT
#include "options.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <cmath>

#include "kivwire/protocol.h"

namespace kivbroker {

// Turns the command line into a checked Options that main hands to the Broker. parse_options walks
// argv once, storing each value through the small number parsers, then checks the options that
// depend on each other and last resolves the listen address into addr and addr_len. Each failure
// leaves a one-line reason in a string of the caller, and main prints it. The usage text is kept
// by hand: its defaults repeat the initializers of Options (67108864 is 64 << 20) and its ranges
// repeat the checks below, so they change together.
const char *usage_text() {
    return "Usage: kivbroker [OPTION]...\n"
           "A small broker for kiv_client: one event loop, frames as in kivwire/protocol.h.\n"
           "\n"
           "A REQ is forwarded as a PUB to the queue's subscribers (its sender too, if it is\n"
           "one), every field kept; on an --echo queue its sender also gets a RES. A REQ on a\n"
           "queue with neither is answered with ERR (not routable).\n"
           "\n"
           "  --listen HOST:PORT     listen on HOST (an IPv4 address, a name such as localhost,\n"
           "                         or [IPv6] with an optional %scope) and PORT; port 0 picks\n"
           "                         a free one (default 127.0.0.1:7800). The first line on\n"
           "                         stdout is \"kivbroker listening on ADDR:PORT\".\n"
           "  --echo QUEUE           serve QUEUE with the built-in echo host (repeatable): a REQ\n"
           "                         on it is answered to its sender with a RES on QUEUE whose\n"
           "                         correlation id is the request's JSON \"method\" member and\n"
           "                         whose payload is the request's.\n"
           "  --host-down            start with the remote host disconnected; SIGUSR1 toggles.\n"
           "  --ping-interval SECS   PING a client that sent nothing for SECS (default 5; 0 off)\n"
           "  --idle-timeout SECS    drop a client that sent nothing for SECS (default 30; 0 off)\n"
           "  --max-output BYTES     per-client bound of unsent output; a client that would go\n"
           "                         past it is dropped (default 67108864)\n"
           "  --tls-cert FILE        with --tls-key: the listener speaks TLS (1.2 or 1.3) only,\n"
           "                         showing the certificate chain in FILE (PEM)\n"
           "  --tls-key FILE         the private key of --tls-cert (PEM)\n"
           "  --tls-client-ca FILE   ask each client for a certificate signed by a CA in FILE\n"
           "                         (PEM) and refuse those without one\n"
           "  -q, --quiet            log nothing on stderr but failures\n"
           "  --verbose              also log each client's HELLO, SUB and UNSUB\n"
           "  --version              print the version and exit\n"
           "  -h, --help             print this text and exit\n"
           "\n"
           "Fault switches, for tests and demos:\n"
           "  --drop-pong            do not answer PINGs\n"
           "  --no-suback            accept HELLO without answering it\n"
           "  --reject-hello CODE    answer HELLO with ERR CODE (0-255) and close\n"
           "  --close-after N        close each connection after its Nth frame has been handled\n"
           "\n"
           "Unless --quiet, stderr gets one line for each fault switch set (at the start) and\n"
           "each SIGUSR1, for each client arriving and leaving, and \"stopping with N clients\"\n"
           "at the stop.\n"
           "\n"
           "Frames a client sends before its HELLO are read and dropped. A frame that breaks the\n"
           "format closes that client. SIGINT, SIGTERM and SIGHUP stop the broker, with exit\n"
           "status 0.\n";
}

// Splits text by its form, checks the port, then lets getaddrinfo turn both into a socket address.
// addr and len are written only on success; error is written in both cases, so only the return
// value tells whether it failed.
bool parse_listen_address(const std::string &text, sockaddr_storage &addr, socklen_t &len,
                          std::string &error) {
    std::string host, port;
    // Set ahead of the checks so that each early return below already carries this message; only a
    // failed lookup replaces it.
    error = "'" + text + "' is not HOST:PORT or [IPv6]:PORT";
    if (!text.empty() && text[0] == '[') {
        // For "[fe80::1%eth0]:7800" the host becomes "fe80::1%eth0" and the port "7800". The size
        // test comes before the index, so text that ends at the bracket is refused without reading
        // past it.
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr probe;
        // inet_pton knows no scope, so the address is tested without it, while host keeps it for
        // getaddrinfo. A bare '%' with nothing behind it is refused. An empty "[]" already fails
        // in inet_pton, so back() is never called on an empty string.
        if (inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), &probe) != 1 ||
            host.back() == '%')
            return false;
    } else {
        // The last colon separates the port, so an unbracketed "::1:7800" gives the host "::1",
        // which the colon test below turns away.
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) return false; // IPv6 needs brackets
    }
    // Five digits at most keep strtoul far from overflow, and the digit test keeps out the signs
    // and spaces it would accept. "65535" passes, "65536" does not, and neither does "000080", for
    // its length.
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos ||
        strtoul(port.c_str(), nullptr, 10) > 65535)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is already known to be digits, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
        error = "cannot resolve '" + host + "': " + (rc != 0 ? gai_strerror(rc) : "no address");
        if (res != nullptr) freeaddrinfo(res);
        return false;
    }
    // The result may be shorter than sockaddr_storage; zeroing first leaves no stale bytes behind
    // it. The copy must come before freeaddrinfo, which releases the memory res points to.
    memset(&addr, 0, sizeof addr);
    memcpy(&addr, res->ai_addr, res->ai_addrlen);
    len = static_cast<socklen_t>(res->ai_addrlen);
    freeaddrinfo(res);
    return true;
}

namespace {

// Accepts plain decimal digits up to max, and leaves out untouched on failure. The digit test
// matters because strtoull would take "-1" and wrap it to a huge value; errno catches numbers too
// large for the type.
bool parse_uint(const std::string &s, uint64_t max, uint64_t &out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    if (errno != 0 || v > max) return false;
    out = v;
    return true;
}

// Seconds, fractions allowed, 0 to one year; into milliseconds (a positive value is at least 1).
bool parse_seconds(const std::string &s, uint64_t &ms) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    double v = strtod(s.c_str(), &end);
    // The whole string must be used, so "5s" fails, and strtod's "inf" and "nan" are refused
    // before the conversion to an integer.
    if (errno != 0 || end == s.c_str() || *end != '\0' || !std::isfinite(v) || v < 0 ||
        v > 31536000.0)
        return false;
    ms = static_cast<uint64_t>(std::llround(v * 1000.0));
    // Zero milliseconds means off in Options, so a tiny positive value must not round down to it:
    // "0.0004" gives 0.4, rounds to 0 and is raised to 1, while "1.5" gives 1500.
    if (ms == 0 && v > 0) ms = 1;
    return true;
}

} // namespace

// Arguments are handled left to right and the first one that ends the parse wins: "--help" returns
// before anything after it is looked at, but an unknown argument ahead of it is an Error. A
// repeated option overwrites the earlier value, except --echo, which adds a queue each time.
ParseResult parse_options(int argc, char **argv, Options &o, std::string &error) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_inline = false;
        // Only long options are split, at the first '=', so "--echo=a=b" gives the value "a=b".
        // "-q=1" stays whole and ends as an unknown argument.
        if (arg.rfind("--", 0) == 0) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_inline = true;
            }
        }
        // Fetches the option's value, inline or from the next argument. Advancing i keeps the loop
        // from reading that value as an option, whatever it looks like. An inline value may be
        // empty, as in "--echo=", so callers that need text check for it.
        auto take = [&](std::string &v) {
            if (has_inline) {
                v = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        // Switches take no value, so "--quiet=0" is an error rather than a silent way of turning
        // the switch on.
        auto flag = [&](bool &b) {
            if (has_inline) {
                error = "option " + arg + " takes no value";
                return false;
            }
            b = true;
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            return ParseResult::Help;
        } else if (arg == "--listen") {
            if (!take(v)) return ParseResult::Error;
            o.listen = v;
        } else if (arg == "--echo") {
            if (!take(v)) return ParseResult::Error;
            if (v.empty() || v.size() > KIV_MAX_TEXT) {
                error = "--echo: a queue name is 1 to 255 bytes";
                return ParseResult::Error;
            }
            o.echo_queues.push_back(v);
        } else if (arg == "--host-down") {
            if (!flag(o.host_down)) return ParseResult::Error;
        } else if (arg == "--drop-pong") {
            if (!flag(o.drop_pong)) return ParseResult::Error;
        } else if (arg == "--no-suback") {
            if (!flag(o.no_suback)) return ParseResult::Error;
        } else if (arg == "--version") {
            return ParseResult::Version;
        } else if (arg == "--quiet" || arg == "-q") {
            if (!flag(o.quiet)) return ParseResult::Error;
        } else if (arg == "--verbose") {
            if (!flag(o.verbose)) return ParseResult::Error;
        } else if (arg == "--reject-hello") {
            // Parsed into a local because the field is an int whose -1 means off, 0 being a valid
            // code. The limit of 255 matches the cast to uint8_t where the ERR is sent.
            uint64_t code = 0;
            if (!take(v)) return ParseResult::Error;
            if (!parse_uint(v, 255, code)) {
                error = "--reject-hello: CODE is a number from 0 to 255";
                return ParseResult::Error;
            }
            o.reject_hello = static_cast<int>(code);
        } else if (arg == "--close-after") {
            if (!take(v)) return ParseResult::Error;
            // Zero is refused since the field uses it for "never close"; leaving the option out
            // gives that.
            if (!parse_uint(v, UINT64_MAX, o.close_after) || o.close_after == 0) {
                error = "--close-after: N is a positive number of frames";
                return ParseResult::Error;
            }
        } else if (arg == "--ping-interval") {
            if (!take(v)) return ParseResult::Error;
            if (!parse_seconds(v, o.ping_interval_ms)) {
                error = "--ping-interval: SECS is a number of seconds";
                return ParseResult::Error;
            }
        } else if (arg == "--idle-timeout") {
            if (!take(v)) return ParseResult::Error;
            if (!parse_seconds(v, o.idle_timeout_ms)) {
                error = "--idle-timeout: SECS is a number of seconds";
                return ParseResult::Error;
            }
        } else if (arg == "--max-output") {
            uint64_t n = 0;
            if (!take(v)) return ParseResult::Error;
            // The limit keeps the value within size_t, so the cast below loses nothing.
            if (!parse_uint(v, SIZE_MAX / 4, n) || n == 0) {
                error = "--max-output: BYTES is a positive number";
                return ParseResult::Error;
            }
            o.max_output = static_cast<size_t>(n);
        } else if (arg == "--tls-cert" || arg == "--tls-key" || arg == "--tls-client-ca") {
            if (!take(v)) return ParseResult::Error;
            if (v.empty()) {
                error = arg + ": FILE is a path";
                return ParseResult::Error;
            }
            // arg holds the bare option name here, even for the "--tls-key=FILE" form, so it can
            // select the field.
            std::string &file = arg == "--tls-cert"  ? o.tls_cert
                                : arg == "--tls-key" ? o.tls_key
                                                     : o.tls_client_ca;
            file = v;
        } else {
            // Quotes argv[i] rather than arg, so that the message shows an inline value as it was
            // typed.
            error = "unknown argument '" + std::string(argv[i]) + "'";
            return ParseResult::Error;
        }
    }
    // Checks between options wait until the loop is done, so the order on the command line does
    // not matter.
    if (o.quiet && o.verbose) {
        error = "--quiet and --verbose exclude each other";
        return ParseResult::Error;
    }
    // True when exactly one of the two is set.
    if (o.tls_cert.empty() != o.tls_key.empty()) {
        error = "--tls-cert and --tls-key go together";
        return ParseResult::Error;
    }
    // Certificate and key are both set or both empty by now, so testing the certificate covers the
    // key as well.
    if (!o.tls_client_ca.empty() && o.tls_cert.empty()) {
        error = "--tls-client-ca needs --tls-cert and --tls-key";
        return ParseResult::Error;
    }
#if !KIV_WITH_TLS
    // The checks above leave no TLS option set without a certificate, so this one test catches all
    // three.
    if (!o.tls_cert.empty()) {
        error = "built without TLS: --tls-cert cannot be used";
        return ParseResult::Error;
    }
#endif
    std::string why;
    // Runs last, so a name lookup, which may block, happens only for an otherwise valid command
    // line and only for the last --listen given. The reason goes to a local because a successful
    // parse leaves text in it too.
    if (!parse_listen_address(o.listen, o.addr, o.addr_len, why)) {
        error = "--listen: " + why;
        return ParseResult::Error;
    }
    return ParseResult::Run;
}

} // namespace kivbroker
