# SPDX-License-Identifier: MIT
#
# The package against a real kivbroker on a loopback port: connect, publish and subscribe,
# request and reply, a request nobody takes, many tasks waiting at once and the wakes they cost,
# the watcher and the clock under interrupts and failures, clients of their own, subscriptions
# as iterators, the broker restarting, the counters and disconnect. The sets that use the
# default client run in order and each leaves it disconnected. No set needs the network beyond
# loopback, and none uses Pkg.
#
# kivbroker is ENV["KIV_BROKER"], else the one in the repository's build tree; without one the
# sets that need it are skipped, with a message. The library is found as the package finds it,
# else taken from the same build tree.

using Sockets
using Test
using KivClient
const K = KivClient

const REPO = normpath(joinpath(@__DIR__, "..", "..", ".."))
const BUILD_DIRS = ("build", "build/plain", "build/release", "build/debug")
const ECHO = "jl.calc"    # answered by the broker's echo host
const NEWS = "jl.news"    # subscribed: requests to it come back as publications
const VOID = "jl.void"    # nobody takes requests to it

function built(env::String, names)
    path = get(ENV, env, "")
    isempty(path) || return path
    for dir in BUILD_DIRS, name in names
        candidate = joinpath(REPO, dir, name)
        isfile(candidate) && return candidate
    end
    return nothing
end

const BROKER = built("KIV_BROKER", ("kivbroker/kivbroker", "kivbroker"))
const LIBRARY = if !haskey(ENV, "KIV_CLIENT_LIB") &&
                   !isfile(joinpath(@__DIR__, "..", "lib", "libkiv_client.so"))
    built("KIV_CLIENT_LIB", ("libkiv_client.so",))
else
    nothing
end

# Waits for a condition, up to a deadline; true when it came.
eventually(f, seconds=10.0) = timedwait(f, seconds; pollint=0.01) === :ok

struct Broker
    process::Base.Process
    port::Int
    url::String
end

const BROKERS = Broker[]  # every broker started, killed at exit however the run ends
atexit(() -> foreach(b -> process_running(b.process) && kill(b.process, Base.SIGKILL), BROKERS))

# A kivbroker on 127.0.0.1:port (0: a free port), once it has said where it listens; options
# are added to its command line.
function start_broker(port::Integer=0, options::Vector{String}=String[])
    process = open(`$BROKER --listen 127.0.0.1:$port --echo $ECHO $options`, "r")
    b = Broker(process, 0, "")
    push!(BROKERS, b)
    watchdog = Timer(_ -> kill(process), 10)  # a broker that says nothing ends the read
    line = try
        readline(process)
    finally
        close(watchdog)
    end
    m = match(r"^kivbroker listening on 127\.0\.0\.1:(\d+)$", line)
    m === nothing && error("kivbroker ($BROKER) said $(repr(line)) instead of its port")
    p = parse(Int, m[1])
    BROKERS[end] = Broker(process, p, "tcp://127.0.0.1:$p")
    return BROKERS[end]
end

function stop_broker(b::Broker)
    process_running(b.process) && kill(b.process)  # SIGTERM: a clean stop
    wait(b.process)
    return nothing
end

round_trip(payload; client=K.default_client()) =
    K.send_message(client, ECHO, payload; reply_to=ECHO)

# What `f()` returns, or what it throws.
outcome(f) = try f() catch e e end

parked() = K.diagnostics().waiting

# Whether task `t` sits in a wait queue (a condition's, a lock's, a descriptor's or a timer's),
# so that an exception scheduled into it is raised inside that wait. Scheduled into a task that
# has not started, the exception would end the task before its body runs, handlers and all;
# scheduled into a task that is running, it would queue the task twice. No public call tells a
# parked task from a runnable one: `queue` is the field of Base's Task that the scheduler sets
# while the task waits.
inwait(t::Task) = istaskstarted(t) && !istaskdone(t) && getfield(t, :queue) !== nothing

# Raises `err` inside the wait of task `t`, once it waits.
function raise_in(t::Task, err::Exception)
    @test eventually(() -> inwait(t))
    schedule(t, err; error=true)
end

# A client made and dropped: nothing refers to it once this returns.
@noinline function forgotten_client(url)
    c = Client(url; timeout=30)
    return K.isconnected(c)
end

@testset "KivClient" begin
    @testset "opening the library" begin
        # Two tasks open the library at once, in a process of their own: both get the same
        # library and a version, neither fails.
        lib = something(LIBRARY, get(ENV, "KIV_CLIENT_LIB", K.library_path()))
        code = """
            using KivClient
            t = [Threads.@spawn KivClient.version() for _ in 1:2]
            v = fetch.(t)
            print(v[1] == v[2] && v[1] isa VersionNumber ? "same" : "different")
            """
        cmd = `$(Base.julia_cmd()) --startup-file=no -t 2 --project=$(dirname(@__DIR__)) -e $code`
        out = read(addenv(cmd, "KIV_CLIENT_LIB" => lib), String)
        @test out == "same"
        LIBRARY === nothing || K.set_library(LIBRARY)
        low, high = K.SUPPORTED_LIBRARY
        @test low <= K.version() < high
    end

    @testset "loads without a link" begin
        @test K.status() == "idle"
        @test !K.isconnected()
        @test K.link_error() == "not connected"
        @test length(K.stats()) == 17
        @test K.stats().messages_unsent == 0
        @test all(iszero, values(K.stats()))  # zero-filled, and nothing counted yet
        # A timeout-0 fetch looks once and starts no watcher.
        K.subscribe("jl.local")
        @test K.fetch_bytes("jl.local"; timeout=0) === nothing
        @test K.watcher() === nothing
        K.unsubscribe("jl.local")
        # An unknown status is a KivError carrying its number, not an ArgumentError.
        err = outcome(() -> K.check(:kiv_test, 42))
        @test err isa KivError && err.code == Int32(42)
    end

    @testset "exceptions carry the library's words" begin
        # (call, exception type, what its message says): the library's own line where it
        # prints one, the package's words where it prints none, and the status either way.
        cases = [
            (() -> K.subscribe("q"^300), ArgumentError,
                "Queue name too long (at most 255 bytes). (kiv_client_subscribe returned KIV_INVALID_ARGUMENT)"),
            (() -> K.send_message("q", ""), ArgumentError,
                "Message content is empty. Nothing to send. (kiv_client_send_message returned KIV_INVALID_ARGUMENT)"),
            (() -> K.set_max_reconnect_duration(-1), ArgumentError,
                "the duration must be 0 s or more, not -1 s (kiv_client_set_max_reconnect_duration returned KIV_INVALID_ARGUMENT)"),
            (() -> K.fetch_string(""; timeout=0), ArgumentError,
                "the queue name is empty (kiv_client_fetch_bytes returned KIV_INVALID_ARGUMENT)"),
            (() -> K.send_message("q", "x"), KivError,
                "KivError: kiv_client_send_message returned KIV_LIB_ERROR: Not connected to broker; cannot send."),
        ]
        for (call, type, words) in cases
            err = outcome(call)
            @test err isa type
            @test sprint(showerror, err) == (type === ArgumentError ? "ArgumentError: " : "") * words
        end
        # The words are the failing call's: a call that succeeds in between leaves none behind.
        K.subscribe("jl.words")
        @test K.last_error() == ""
        K.unsubscribe("jl.words")
        # The Client and the iterator say what they are.
        @test sprint(show, K.default_client()) == "KivClient.Client(default, idle)"
        c = K.Client()
        @test sprint(show, c) == "KivClient.Client(idle)"
        close(c)
        @test sprint(show, c) == "KivClient.Client(closed)"
        @test sprint(show, K.messages(c, "jl.words"; subscribe=false)) ==
              "KivClient.Messages{Vector{UInt8}}(\"jl.words\", KivClient.Client(closed))"
    end

    @testset "the library's lines" begin
        # Routed to logging: a refused call's line comes back as a warning. The task that logs
        # them is made by route_lines, so made under a test logger it logs there.
        logger = Test.TestLogger()
        Base.CoreLogging.with_logger(logger) do
            K.route_lines(:stderr)
            K.route_lines(:logging)
        end
        @test_throws ArgumentError K.subscribe("x"^300)
        @test eventually(() -> any(r -> r.level == Base.CoreLogging.Warn &&
            startswith(string(r.message), "ERROR: "), copy(logger.logs)), 10)
        # On :stderr the lines leave logging alone (this one is printed as the library writes it).
        K.route_lines(:stderr)
        logged = length(logger.logs)
        @test_throws ArgumentError K.subscribe("y"^300)
        @test !eventually(() -> length(logger.logs) > logged, 1)  # a second for a stray one
        # The later sets' lines go to the run's own logger, not to this one.
        K.route_lines(:logging)
    end

    if BROKER === nothing
        @info "kivbroker not found (set KIV_BROKER, or build it into $(joinpath(REPO, "build"))): the sets that need a broker are skipped"
        return
    end

    @testset "connect failures" begin
        err = outcome(() -> K.connect("tcp://127.0.0.1"; timeout=1))
        @test err isa ArgumentError && occursin("Cannot parse URL 'tcp://127.0.0.1'", err.msg)
        K.disconnect()

        # A port nobody listens on: a broker's, once it is gone.
        gone = start_broker()
        stop_broker(gone)
        ran = Ref(false)
        t0 = time()
        err = outcome(() -> K.connect(() -> ran[] = true, gone.url; timeout=1.5))
        @test err isa KivError && err.code == KIV_LIB_ERROR
        @test occursin(r"^no link to \S+ within 1\.5 s: .+", err.message)
        @test 1.4 < time() - t0 < 10
        @test !ran[]
        @test K.status() == "disconnected"

        # A disconnect ends a connect wait at once, from another task.
        waiting = Threads.@spawn outcome(() -> K.connect(gone.url; timeout=30))
        @test eventually(() -> parked() >= 1)
        t0 = time()
        K.disconnect()
        err = fetch(waiting)
        @test err isa KivError && occursin("given up during the wait", err.message)
        @test time() - t0 < 5
    end

    broker = start_broker()
    try
        @testset "connect" begin
            K.connect(broker.url; timeout=30)
            @test K.isconnected()
            @test K.status() == "connected (host up)"
            @test K.link_error() == ""
            @test K.link_url() == broker.url
            @test K.stats().links_established == 1
        end

        @testset "a TLS link" begin
            # A CA and a server certificate for 127.0.0.1 that it signed, made now.
            dir = mktempdir()
            ec = `-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes`
            quiet(cmd) = run(pipeline(cmd; stdout=devnull, stderr=devnull))
            quiet(`openssl req -x509 $ec -keyout $dir/ca.key -out $dir/ca.pem -days 2 -subj /CN=kiv-jl-ca`)
            quiet(`openssl req $ec -keyout $dir/server.key -out $dir/server.csr -subj /CN=localhost`)
            write("$dir/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
            quiet(`openssl x509 -req -in $dir/server.csr -CA $dir/ca.pem -CAkey $dir/ca.key
                -set_serial 2 -days 2 -out $dir/server.pem -extfile $dir/server.ext`)
            secure = start_broker(0, ["--tls-cert", "$dir/server.pem", "--tls-key", "$dir/server.key"])
            url = "tls://127.0.0.1:$(secure.port)"
            try
                K.Client(url; timeout=30, tls=(ca_file="$dir/ca.pem",)) do c
                    @test K.link_url(c) == url
                    K.subscribe(c, "jl.tls")
                    K.send_message(c, "jl.tls", repeat("x", 70000))
                    @test K.fetch_string(c, "jl.tls"; timeout=5) == repeat("x", 70000)
                end
                err = try
                    K.Client(url; timeout=3, tls=(ca_file="$dir/server.pem",))
                catch e
                    e
                end
                @test err isa KivError &&
                    occursin("TLS handshake with 127.0.0.1:$(secure.port) failed", err.message)
            finally
                stop_broker(secure)
                rm(dir; recursive=true)
            end
        end

        @testset "a list of brokers" begin
            # A port bound and not listening refuses connects, and no other listener can take it.
            refusing = Sockets.TCPSocket()
            bind(refusing, Sockets.ip"127.0.0.1", 0)
            dead = "tcp://127.0.0.1:$(Int(getsockname(refusing)[2]))"
            try
                K.Client("$dead,$(broker.url)"; timeout=30) do c
                    @test K.link_url(c) == broker.url
                    @test K.stats(c).connect_failures == 1
                end
                err = try
                    K.Client("$dead,"; timeout=30)
                catch e
                    e
                end
                @test err isa ArgumentError && occursin("KIV_INVALID_ARGUMENT", err.msg)
            finally
                close(refusing)
            end
        end

        @testset "publish and subscribe" begin
            K.subscribe(NEWS)
            K.send_message(NEWS, "as text")
            @test K.fetch_string(NEWS; timeout=5) == "as text"
            K.send_message(NEWS, UInt8[0x00, 0xff, 0x01])
            @test K.fetch_bytes(NEWS; timeout=5) == UInt8[0x00, 0xff, 0x01]
            K.send_message(NEWS, "lent")
            @test K.fetch_bytes(bytes -> String(copy(bytes)), NEWS; timeout=5) == "lent"
            K.send_message(NEWS, "raw")
            @test eventually(() -> K.ring_stats(NEWS).held == 1)
            @test K.raw_fetch_string(NEWS) == "raw"
            @test K.ring_stats(NEWS).held == 0
        end

        @testset "timeouts and errors" begin
            K.register_method_ring(ECHO, "add")
            t0 = time()
            @test K.fetch_string(ECHO, "add"; timeout=0.2) === nothing
            @test time() - t0 >= 0.2
            err = outcome(() -> K.fetch_string(ECHO, "nope"; timeout=10))
            @test err isa KivError && err.code == KIV_LIB_ERROR &&
                  err.message == "No ring registered for $ECHO:nope"
            @test_throws ArgumentError K.fetch_string(ECHO, "a\0b")
            @test_throws ArgumentError K.send_message(NEWS, "")
            # No limit: the wait ends with the message that comes later.
            pending = Threads.@spawn K.fetch_string(ECHO, "add"; timeout=Inf)
            @test eventually(() -> parked() >= 1)
            round_trip("""{"method":"add","late":true}""")
            @test fetch(pending) == """{"method":"add","late":true}"""
        end

        @testset "not routable" begin
            K.register_method_ring(VOID, "x")
            K.send_message(VOID, """{"method":"x"}""")
            err = outcome(() -> K.fetch_string(VOID, "x"; timeout=5))
            @test err isa KivError && err.code == KIV_NOT_ROUTABLE
            @test K.fetch_string(VOID, "x"; timeout=0) === nothing  # reported once
        end

        @testset "one wake per waiter" begin
            n = 1000
            for i in 1:n
                K.register_method_ring(ECHO, "w$i")
            end
            waiters = [Threads.@spawn K.fetch_string(ECHO, "w$i"; timeout=60) for i in 1:n]
            @test eventually(() -> parked() == n, 60)
            before = K.diagnostics().wakes
            for i in n:-1:1
                round_trip("""{"method":"w$i"}""")
            end
            replies = fetch.(waiters)
            @test all(replies[i] == """{"method":"w$i"}""" for i in 1:n)
            # Each waiter was woken for its own message, not for every message.
            @test K.diagnostics().wakes - before == n
            foreach(i -> K.unregister_method_ring(ECHO, "w$i"), 1:n)
        end

        @testset "a wait costs nothing per other waiter" begin
            # Others parked on rings of their own, and three on one ring of a queue that
            # nobody serves.
            n = 200
            foreach(i -> K.register_method_ring(ECHO, "p$i"), 1:n)
            K.register_method_ring(VOID, "y")
            others = [Threads.@spawn outcome(() -> K.fetch_string(ECHO, "p$i"; timeout=60)) for i in 1:n]
            void = [Threads.@spawn outcome(() -> K.fetch_string(VOID, "y"; timeout=60)) for _ in 1:3]
            @test eventually(() -> parked() == n + 3, 60)
            # A round trip makes the same few library calls whatever waits beside it: two looks
            # and the watcher's one take of the ready list (a look more when an event lands
            # between a look and the park).
            K.register_method_ring(ECHO, "solo")
            d = K.diagnostics()
            for _ in 1:50
                round_trip("""{"method":"solo"}""")
                @test K.fetch_string(ECHO, "solo"; timeout=10) == """{"method":"solo"}"""
            end
            @test (K.diagnostics().calls - d.calls) / 50 < 4
            @test K.diagnostics().wakes - d.wakes <= 50
            # A not-routable report wakes one waiter of its queue's ring, and no other.
            d = K.diagnostics()
            K.send_message(VOID, """{"method":"y"}""")
            @test eventually(() -> count(istaskdone, void) == 1)
            @test only(fetch.(filter(istaskdone, void))).code == KIV_NOT_ROUTABLE
            @test K.diagnostics().wakes - d.wakes == 1
            @test parked() == n + 2
            # Removing a ring wakes its waiters, each to raise that; the others wait on.
            K.unregister_method_ring(VOID, "y")
            results = fetch.(void)
            @test count(e -> e isa KivError && e.code == KIV_NOT_ROUTABLE, results) == 1
            @test count(e -> e isa KivError && e.code == KIV_LIB_ERROR, results) == 2
            @test parked() == n
            foreach(i -> round_trip("""{"method":"p$i"}"""), 1:n)
            @test all(i -> fetch(others[i]) == """{"method":"p$i"}""", 1:n)
            foreach(i -> K.unregister_method_ring(ECHO, "p$i"), 1:n)
            K.unregister_method_ring(ECHO, "solo")
        end

        @testset "the watcher survives an interrupt" begin
            K.register_method_ring(ECHO, "int")
            pending = Threads.@spawn outcome(() -> K.fetch_string(ECHO, "int"; timeout=30))
            @test eventually(() -> parked() >= 1)
            w = K.watcher()
            raise_in(w, InterruptException())
            # The interrupt is passed on to the task that waits, which ends its wait with it.
            @test fetch(pending) isa InterruptException
            @test K.watcher() === w && !istaskdone(w)
            # And the watcher still serves the next wait.
            round_trip("""{"method":"int"}""")
            @test K.fetch_string(ECHO, "int"; timeout=10) == """{"method":"int"}"""
        end

        @testset "the clock survives an interrupt" begin
            K.register_method_ring(ECHO, "clk")
            # The first waiter has a deadline; the second, the one to take the interrupt, none.
            # The deadline leaves room for the clock to be seen waiting on a loaded machine.
            t0 = time()
            early = Threads.@spawn outcome(() -> K.fetch_string(ECHO, "clk"; timeout=4))
            @test eventually(() -> parked() >= 1)
            late = Threads.@spawn outcome(() -> K.fetch_string(ECHO, "clk"; timeout=Inf))
            @test eventually(() -> parked() >= 2)
            clock = K.clock()
            @test clock in K.diagnostics().clocks
            raise_in(clock, InterruptException())
            @test fetch(late) isa InterruptException
            @test fetch(early) === nothing  # still ended at its deadline, not at the interrupt
            @test 3.9 < time() - t0 < 20
        end

        @testset "a failed watcher is replaced" begin
            K.register_method_ring(ECHO, "fail")
            pending = Threads.@spawn outcome(() -> K.fetch_string(ECHO, "fail"; timeout=30))
            @test eventually(() -> parked() >= 1)
            old = K.watcher()
            # The watcher logs through the global logger (it was made with no logger of its own).
            logger = Test.TestLogger()
            previous = Base.CoreLogging.global_logger(logger)
            try
                raise_in(old, ErrorException("planted failure"))
                @test eventually(() -> istaskdone(old))
                # Reported once, with @error.
                @test eventually(() -> count(r -> r.level == Base.CoreLogging.Error &&
                    occursin("watcher stopped", string(r.message)), copy(logger.logs)) == 1)
            finally
                Base.CoreLogging.global_logger(previous)
            end
            # The waiter woke, looked again and started a new watcher, which serves it.
            @test eventually(() -> K.watcher() !== nothing && K.watcher() !== old)
            round_trip("""{"method":"fail"}""")
            @test fetch(pending) == """{"method":"fail"}"""
        end

        @testset "write-behind publishing and batches" begin
            K.Client(broker.url; timeout=30, send_buffer=64 * 1024, linger=0.001) do c
                K.subscribe(c, "jl.wb")
                n = 300
                foreach(i -> K.send_message(c, "jl.wb", "m$i"), 1:n)
                @test flush(c; timeout=5)
                @test flush(c; timeout=0)  # nothing buffered any more
                got = String[]
                t0 = time()
                while length(got) < n && time() - t0 < 20
                    batch = K.fetch_batch(c, "jl.wb"; max=64, timeout=5)
                    @test length(batch) <= 64
                    append!(got, String.(batch))
                end
                @test got == ["m$i" for i in 1:n]  # every one, in the order published
                @test K.stats(c).messages_unsent == 0
                # One at a time, and nothing in time.
                K.send_message(c, "jl.wb", "a")
                K.send_message(c, "jl.wb", "b")
                @test K.fetch_batch(c, "jl.wb"; max=1, timeout=5) == [b"a"]
                @test K.fetch_batch(c, "jl.wb"; timeout=5) == [b"b"]
                @test K.fetch_batch(c, "jl.wb"; timeout=0.1) == Vector{UInt8}[]
                # Its refusals, in the library's words where it has some.
                @test_throws ArgumentError K.fetch_batch(c, "jl.wb"; max=0)
                err = outcome(() -> K.fetch_batch(c, "jl.none"; timeout=1))
                @test err isa KivError && err.code == KIV_LIB_ERROR
                err = outcome(() -> K.set_send_buffer(c, 65 * 2^20))
                @test err isa ArgumentError && occursin("Send buffer too large (at most 64 MiB).", err.msg)
                err = outcome(() -> K.set_send_buffer(c, 4096; linger=-1))
                @test err isa ArgumentError && occursin("Send buffer linger is negative.", err.msg)
                # Back to writing each frame in its call.
                K.set_send_buffer(c, 0)
                K.send_message(c, "jl.wb", "direct")
                @test K.fetch_batch(c, "jl.wb"; timeout=5) == [b"direct"]
            end
        end

        @testset "two clients" begin
            a = Client(broker.url; timeout=30)
            try
                K.Client(broker.url; timeout=30) do b
                    K.register_method_ring(a, ECHO, "two")
                    K.register_method_ring(b, ECHO, "two")
                    wa = Threads.@spawn K.fetch_string(a, ECHO, "two"; timeout=10)
                    wb = Threads.@spawn K.fetch_string(b, ECHO, "two"; timeout=10)
                    round_trip("""{"method":"two","from":"a"}"""; client=a)
                    round_trip("""{"method":"two","from":"b"}"""; client=b)
                    # Each client gets the reply to its own request: their rings are apart.
                    @test fetch(wa) == """{"method":"two","from":"a"}"""
                    @test fetch(wb) == """{"method":"two","from":"b"}"""
                    @test K.stats(a).messages_fetched == 1
                    @test length(K.diagnostics().watchers) >= 2
                end
            finally
                close(a)
            end
            @test !isopen(a)
            err = outcome(() -> K.status(a))
            @test err isa KivError && occursin("closed", err.message)
            # The default client did not notice.
            @test K.isconnected()
        end

        @testset "closing a client ends its waits" begin
            c = Client(broker.url; timeout=30)
            K.register_method_ring(c, ECHO, "shut")
            pending = Threads.@spawn outcome(() -> K.fetch_string(c, ECHO, "shut"; timeout=30))
            @test eventually(() -> parked() >= 1)
            t0 = time()
            close(c)
            # The waiter wakes and says why; it starts no watcher on the freed client's descriptor.
            err = fetch(pending)
            @test err isa KivError && err.code == KIV_INVALID_ARGUMENT && occursin("closed", err.message)
            @test time() - t0 < 10
            # A client made next, whose descriptor may well take the freed one's number, is
            # served by a watcher of its own.
            K.Client(broker.url; timeout=30) do d
                K.register_method_ring(d, ECHO, "next")
                later = Threads.@spawn K.fetch_string(d, ECHO, "next"; timeout=10)
                @test eventually(() -> parked() >= 1)
                round_trip("""{"method":"next"}"""; client=d)
                @test fetch(later) == """{"method":"next"}"""
            end
        end

        @testset "a client that is never closed is freed" begin
            watchers = length(K.diagnostics().watchers)
            linked = forgotten_client(broker.url)
            @test linked
            # Its watcher goes when the finalizer's task frees it.
            @test eventually(() -> (GC.gc(); length(K.diagnostics().watchers) == watchers), 30)
        end

        @testset "subscriptions as iterators" begin
            it = K.messages("jl.iter"; string=true)  # subscribes
            for m in ("one", "two", "three")
                K.send_message("jl.iter", m)
            end
            @test eventually(() -> K.ring_stats("jl.iter").held == 3)
            seen = String[]
            for m in it
                push!(seen, m)
                m == "two" && break
            end
            @test seen == ["one", "two"]
            # The message after the break stays in the ring.
            @test K.fetch_string("jl.iter"; timeout=5) == "three"
            # The iteration ends when the queue is unsubscribed.
            got = Threads.@spawn collect(K.messages("jl.iter"; subscribe=false))
            @test eventually(() -> parked() >= 1)
            fetched = K.stats().messages_fetched
            K.send_message("jl.iter", "four")
            @test eventually(() -> K.stats().messages_fetched == fetched + 1 && parked() >= 1)
            K.unsubscribe("jl.iter")
            @test fetch(got) == [Vector{UInt8}("four")]
        end

        @testset "broker restart" begin
            before = K.stats()
            port = broker.port
            stop_broker(broker)
            @test eventually(() -> !K.isconnected())
            @test_throws KivError K.send_message(NEWS, "lost")
            pending = Threads.@spawn K.fetch_string(ECHO, "add"; timeout=40)
            start_broker(port)
            @test eventually(() -> K.isconnected(), 30)
            round_trip("""{"method":"add","again":true}""")
            @test fetch(pending) == """{"method":"add","again":true}"""
            K.send_message(NEWS, "after")
            @test K.fetch_string(NEWS; timeout=5) == "after"
            after = K.stats()
            @test after.links_lost == before.links_lost + 1
            @test after.links_established == before.links_established + 1
        end

        @testset "disconnect" begin
            late = [Threads.@spawn outcome(() -> K.fetch_string(ECHO, "add"; timeout=30))
                    for _ in 1:3]
            @test eventually(() -> parked() >= 3)
            K.disconnect()
            @test all(o -> o isa KivError && o.code == KIV_LIB_ERROR, fetch.(late))
            @test K.status() == "disconnected"
            linked = Ref(false)
            err = outcome(() -> K.connect(last(BROKERS).url; timeout=30) do
                linked[] = K.isconnected()
                error("inside")
            end)
            @test linked[]
            @test err isa ErrorException
            @test K.status() == "disconnected"
        end
    finally
        K.disconnect()
        foreach(stop_broker, BROKERS)
    end
end
