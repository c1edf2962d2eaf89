# The package against a real kivbroker on a loopback port: connect, publish and subscribe,
# request and reply, a request nobody takes, many tasks waiting at once, the broker restarting,
# the counters and disconnect. One client per process, so the sets run in order and each leaves
# the client disconnected.
#
# kivbroker is ENV["KIV_BROKER"], else the one in the repository's build tree; the library is
# found as the package finds it, else taken from the same build tree.

using Test
using KivClient
const K = KivClient

const REPO = normpath(joinpath(@__DIR__, "..", "..", ".."))
const BUILD_DIRS = ("build/plain", "build", "build/release", "build/debug")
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

const BROKER = something(built("KIV_BROKER", ("kivbroker/kivbroker", "kivbroker")),
    "kivbroker")

if !haskey(ENV, "KIV_CLIENT_LIB") && !isfile(joinpath(@__DIR__, "..", "lib", "libkiv_client.so"))
    lib = built("KIV_CLIENT_LIB", ("libkiv_client.so",))
    lib === nothing || K.set_library(lib)
end

# Waits for a condition, up to a deadline; true when it came.
eventually(f, seconds=10.0) = timedwait(f, seconds; pollint=0.01) === :ok

struct Broker
    process::Base.Process
    port::Int
    url::String
end

# A kivbroker on 127.0.0.1:port (0: a free port), once it has said where it listens.
function start_broker(port::Integer=0)
    process = open(`$BROKER --listen 127.0.0.1:$port --echo $ECHO`, "r")
    watchdog = Timer(_ -> kill(process), 10)  # a broker that says nothing ends the read
    line = try
        readline(process)
    finally
        close(watchdog)
    end
    m = match(r"^kivbroker listening on 127\.0\.0\.1:(\d+)$", line)
    m === nothing && error("kivbroker ($BROKER) said $(repr(line)) instead of its port")
    p = parse(Int, m[1])
    return Broker(process, p, "tcp://127.0.0.1:$p")
end

function stop_broker(b::Broker)
    process_running(b.process) && kill(b.process)  # SIGTERM: a clean stop
    wait(b.process)
    return nothing
end

round_trip(payload) = K.send_message(ECHO, payload; reply_to=ECHO)

# What `f()` returns, or what it throws.
outcome(f) = try f() catch e e end

# How many tasks are parked in a wait of the package.
parked() = lock(() -> length(K.WAKE.waiting), K.WAKE.lock)

const BROKERS = Broker[]  # every broker started, the current one last

@testset "KivClient" begin
    @testset "loads without a link" begin
        @test K.version() isa VersionNumber
        @test K.status() == "idle"
        @test !K.isconnected()
        @test K.stats() isa NamedTuple
        @test length(K.stats()) == 15
    end

    @testset "connect failures" begin
        err = outcome(() -> K.connect("tcp://127.0.0.1"; timeout=1))
        @test err isa KivError && err.code == KIV_INVALID_ARGUMENT
        K.disconnect()

        # A port nobody listens on: a broker's, once it is gone.
        gone = start_broker()
        stop_broker(gone)
        ran = Ref(false)
        t0 = time()
        err = outcome(() -> K.connect(() -> ran[] = true, gone.url; timeout=1.5))
        @test err isa KivError && err.code == KIV_LIB_ERROR
        # The message ends with why, in the library's words.
        @test occursin(r"^no link to \S+ within 1\.5 s: .+", err.message)
        @test occursin(gone.url, err.message)
        @test 1.4 < time() - t0 < 10
        @test !ran[]
        # connect(f, url) disconnected although the connect failed: nothing keeps trying.
        @test K.status() == "disconnected"
        attempts = K.stats().connect_attempts
        sleep(2.5)  # a window longer than the first steps of the backoff: nothing may happen
        @test K.stats().connect_attempts == attempts

        # A disconnect ends a connect wait at once, from another task.
        waiting = Threads.@spawn outcome(() -> K.connect(gone.url; timeout=30))
        @test eventually(() -> parked() >= 1)
        t0 = time()
        K.disconnect()
        err = fetch(waiting)
        @test err isa KivError && err.code == KIV_LIB_ERROR
        @test occursin("given up during the wait", err.message)
        @test time() - t0 < 5
        @test K.status() == "disconnected"
    end

    push!(BROKERS, start_broker())
    broker = last(BROKERS)
    try
        @testset "connect" begin
            before = K.stats()
            K.connect(broker.url; timeout=30)
            @test K.isconnected()
            @test K.status() == "connected (host up)"
            @test K.ishostconnected()
            @test K.link_error() == ""
            @test K.stats().links_established == before.links_established + 1
            K.connect(broker.url; timeout=1)  # the same target while linked: at once
            @test K.isconnected()
        end

        @testset "publish and subscribe" begin
            K.subscribe(NEWS)
            K.send_message(NEWS, "as text")
            @test K.fetch_string(NEWS; timeout=5) == "as text"
            K.send_message(NEWS, UInt8[0x00, 0xff, 0x01])
            @test K.fetch_bytes(NEWS; timeout=5) == UInt8[0x00, 0xff, 0x01]
            K.send_message(NEWS, "lent")
            @test K.fetch_bytes(bytes -> String(copy(bytes)), NEWS; timeout=5) == "lent"
            K.send_message(NEWS, "vector")
            @test K.fetch_vector(NEWS; timeout=5) == Vector{UInt8}("vector")
            @test K.ring_stats(NEWS).held == 0
        end

        @testset "request and reply" begin
            K.register_method_ring(ECHO, "add")
            request = """{"method":"add","args":[1,2]}"""
            round_trip(request)
            @test K.fetch_string(ECHO, "add"; timeout=5) == request
            round_trip(request)
            @test eventually(() -> K.ring_stats(ECHO, "add").held == 1)
            @test K.fetch_string(ECHO, "add"; timeout=0) == request
        end

        @testset "timeouts and errors" begin
            t0 = time()
            @test K.fetch_string(ECHO, "add"; timeout=0.2) === nothing
            @test time() - t0 >= 0.2
            @test K.fetch_bytes(ECHO, "add"; timeout=0) === nothing
            err = outcome(() -> K.fetch_string(ECHO, "nope"; timeout=10))
            @test err isa KivError && err.code == KIV_LIB_ERROR
            @test occursin("no ring", err.message)
            @test_throws KivError K.fetch_bytes(ECHO, "nope"; timeout=10)
            @test_throws ArgumentError K.fetch_string(ECHO, "a\0b")
            @test_throws KivError K.send_message(NEWS, "")
        end

        @testset "not routable" begin
            K.register_method_ring(VOID, "x")
            K.send_message(VOID, """{"method":"x"}""")
            err = outcome(() -> K.fetch_string(VOID, "x"; timeout=5))
            @test err isa KivError && err.code == KIV_NOT_ROUTABLE
            @test K.fetch_string(VOID, "x"; timeout=0) === nothing  # reported once
            @test K.stats().marks_stored >= 1
        end

        @testset "many tasks waiting at once" begin
            n = 200
            for i in 1:n
                K.register_method_ring(ECHO, "m$i")
            end
            waiters = [Threads.@spawn K.fetch_string(ECHO, "m$i"; timeout=30) for i in 1:n]
            # A task that is not waiting in the library keeps running meanwhile.
            ticks = Ref(0)
            ticker = @async for _ in 1:20
                ticks[] += 1
                sleep(0.01)
            end
            for i in n:-1:1
                round_trip("""{"method":"m$i"}""")
            end
            replies = fetch.(waiters)
            @test all(replies[i] == """{"method":"m$i"}""" for i in 1:n)
            wait(ticker)
            @test ticks[] == 20
            GC.gc()  # a collection with tasks parked in fetches does not wait for them

            # Waiting tasks all see a disconnect: their rings are gone.
            for i in 1:3
                K.register_method_ring(ECHO, "late$i")
            end
            late = [Threads.@spawn outcome(() -> K.fetch_string(ECHO, "late$i"; timeout=30))
                    for i in 1:3]
            @test eventually(() -> parked() >= 3)
            K.disconnect()
            outcomes = fetch.(late)
            @test all(o -> o isa KivError && o.code == KIV_LIB_ERROR, outcomes)
            K.connect(broker.url; timeout=30)
            K.subscribe(NEWS)
            K.register_method_ring(ECHO, "add")
        end

        @testset "broker restart" begin
            before = K.stats()
            port = broker.port
            stop_broker(broker)
            @test eventually(() -> !K.isconnected())
            @test eventually(() -> K.status() == "reconnecting")
            @test_throws KivError K.send_message(NEWS, "lost")
            # A task already waiting gets the reply that comes once the link is back.
            pending = Threads.@spawn K.fetch_string(ECHO, "add"; timeout=40)
            push!(BROKERS, start_broker(port))
            @test eventually(() -> K.isconnected(), 30)
            round_trip("""{"method":"add","again":true}""")
            @test fetch(pending) == """{"method":"add","again":true}"""
            # The subscription was sent again on the new link.
            K.send_message(NEWS, "after")
            @test K.fetch_string(NEWS; timeout=5) == "after"
            after = K.stats()
            @test after.links_lost == before.links_lost + 1
            @test after.links_established == before.links_established + 1
        end

        @testset "counters" begin
            s = K.stats()
            @test keys(s) == (:frames_received, :bytes_received, :frames_sent, :bytes_sent,
                :messages_filed, :messages_fetched, :messages_evicted, :messages_dropped,
                :marks_stored, :links_established, :links_lost, :connect_attempts,
                :connect_failures, :pings_sent, :pongs_received)
            @test all(v -> v isa UInt64, values(s))
            round_trip("""{"method":"add"}""")
            @test K.fetch_string(ECHO, "add"; timeout=5) !== nothing
            t = K.stats()
            @test t.frames_sent > s.frames_sent && t.bytes_sent > s.bytes_sent
            @test t.messages_filed == s.messages_filed + 1
            @test t.messages_fetched == s.messages_fetched + 1
        end

        @testset "disconnect" begin
            K.disconnect()
            @test !K.isconnected()
            @test K.status() == "disconnected"
            @test_throws KivError K.fetch_string(ECHO, "add"; timeout=0)
            K.disconnect()  # again: nothing to do
            # connect(f, url) disconnects when f throws.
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
