# SPDX-License-Identifier: MIT
#
# Run by hand where Julia exists:
#   KIV_CLIENT_LIB=build/libkiv_client.so KIV_BROKER=build/kivbroker/kivbroker \
#       julia -t 4,1 --project=bindings/julia bindings/julia/bench/roundtrip.jl [ROUNDS]
#
# Prints, from one run against one kivbroker on loopback:
# - the request/reply round trip (p50, p99) through the package (a parked wait in the event
#   loop), beside the library's own round trip in the same run (the same two calls made bare,
#   the fetch waiting inside the library), each from the main task and from a spawned one, and
#   the ratios of the p50s;
# - the package's round trip again with 5,000 other tasks waiting on 5,000 other rings, its
#   p50 against the round trip with none, and the library calls the waits made per reply
#   (looks and the watcher's calls, from diagnostics());
# - 1,000 tasks waiting on 1,000 method rings, one reply each: the time until all have their
#   reply, and the wakes it cost (1,000 means one per waiter).

using KivClient
const K = KivClient

const ROUNDS = isempty(ARGS) ? 2000 : parse(Int, ARGS[1])
const ECHO = "bench.calc"
const BROKER = get(ENV, "KIV_BROKER", "kivbroker")

percentile(xs, p) = sort(xs)[clamp(round(Int, p * length(xs)), 1, length(xs))]

function start_broker()
    process = open(`$BROKER --listen 127.0.0.1:0 --echo $ECHO`, "r")
    m = match(r":(\d+)$", readline(process))
    m === nothing && error("kivbroker did not say its port")
    return process, "tcp://127.0.0.1:$(m[1])"
end

# The library's own round trip: the send and a fetch that waits inside the library, called
# from this task with no package machinery between. They are made GC-safe as the package makes
# every call, so that a collection another thread starts does not wait for the fetch's reply.
function bare_round_trip(c::Client, request::String)
    lib = K.api()
    h = @atomic c.handle
    data = Ref{Ptr{Cvoid}}(C_NULL)
    len = Ref{Csize_t}(0)
    t0 = time_ns()
    code = K.@gcsafe ccall(lib.kiv_client_send_message, Cint,
        (Ptr{Cvoid}, Cstring, Ptr{UInt8}, Ptr{UInt8}, Csize_t, Ptr{UInt8}),
        h, ECHO, ECHO, request, sizeof(request), C_NULL)
    code == 0 || error("send failed: $code")
    code = K.@gcsafe ccall(lib.kiv_client_fetch_bytes, Cint,
        (Ptr{Cvoid}, Cstring, Ptr{UInt8}, Cint, Ref{Ptr{Cvoid}}, Ref{Csize_t}),
        h, ECHO, "rt", 5_000_000, data, len)
    t1 = time_ns()
    code == 0 || error("fetch failed: $code")
    K.@gcsafe ccall(lib.kiv_bytes_free, Cvoid, (Ptr{Cvoid},), data[])
    return (t1 - t0) / 1.0e3
end

function package_round_trip(c::Client, request::String)
    t0 = time_ns()
    K.send_message(c, ECHO, request; reply_to=ECHO)
    reply = K.fetch_bytes(c, ECHO, "rt"; timeout=5)
    t1 = time_ns()
    reply === nothing && error("no reply")
    return (t1 - t0) / 1.0e3
end

function main()
    process, url = start_broker()
    try
        Client(url; timeout=30) do c
            K.register_method_ring(c, ECHO, "rt")
            request = """{"method":"rt"}"""
            for _ in 1:200  # warm-up: compilation and the broker's first frames
                bare_round_trip(c, request)
                fetch(Threads.@spawn package_round_trip(c, request))
            end
            # From the main task and from a spawned one, the library's and the package's, in
            # turns of 100 rounds each, so that the machine's drift weighs on all alike.
            bare, pkg, bare_spawned, pkg_spawned = Float64[], Float64[], Float64[], Float64[]
            for _ in 1:cld(ROUNDS, 100)
                append!(bare, [bare_round_trip(c, request) for _ in 1:100])
                append!(pkg, [package_round_trip(c, request) for _ in 1:100])
                append!(bare_spawned,
                    fetch(Threads.@spawn [bare_round_trip(c, request) for _ in 1:100]))
                append!(pkg_spawned,
                    fetch(Threads.@spawn [package_round_trip(c, request) for _ in 1:100]))
            end
            line(name, xs) = println(rpad("  " * name, 36), round(percentile(xs, 0.5); digits=1),
                "   ", round(percentile(xs, 0.99); digits=1))
            println(rpad("round trip, $ROUNDS rounds (µs)", 36), "p50     p99")
            line("library, from the main task", bare)
            line("package, from the main task", pkg)
            line("library, from a spawned task", bare_spawned)
            line("package, from a spawned task", pkg_spawned)
            println("  ratio of the p50s, package against library: ",
                round(percentile(pkg, 0.5) / percentile(bare, 0.5); digits=2), " from the main task, ",
                round(percentile(pkg_spawned, 0.5) / percentile(bare_spawned, 0.5); digits=2),
                " from a spawned one")

            # The same with 5,000 other tasks parked on rings of their own, in turns with none.
            others = 5000
            foreach(i -> K.register_method_ring(c, ECHO, "o$i"), 1:others)
            alone, crowd = Float64[], Float64[]
            alone_calls = crowd_calls = 0
            idle = Task[]
            for _ in 1:cld(ROUNDS, 500)
                calls = K.diagnostics().calls
                append!(alone, fetch(Threads.@spawn [package_round_trip(c, request) for _ in 1:500]))
                alone_calls += K.diagnostics().calls - calls
                idle = [Threads.@spawn K.fetch_bytes(c, ECHO, "o$i"; timeout=600) for i in 1:others]
                while K.diagnostics().waiting < others
                    sleep(0.01)
                end
                calls = K.diagnostics().calls
                append!(crowd, fetch(Threads.@spawn [package_round_trip(c, request) for _ in 1:500]))
                crowd_calls += K.diagnostics().calls - calls
                foreach(i -> K.send_message(c, ECHO, """{"method":"o$i"}"""; reply_to=ECHO),
                    1:others)
                foreach(fetch, idle)
            end
            crowded = crowd_calls / length(crowd)
            println("  package, $others others waiting ", round(percentile(crowd, 0.5); digits=1),
                "   ", round(percentile(crowd, 0.99); digits=1))
            println("  ratio of the p50s, $others waiting against none ",
                round(percentile(crowd, 0.5) / percentile(alone, 0.5); digits=2))
            println("  library calls of the waits per reply: ",
                round(alone_calls / length(alone); digits=2),
                " with none waiting, ", round(crowded; digits=2), " with $others")
            foreach(i -> K.unregister_method_ring(c, ECHO, "o$i"), 1:others)

            n = 1000
            foreach(i -> K.register_method_ring(c, ECHO, "w$i"), 1:n)
            waiters = [Threads.@spawn K.fetch_bytes(c, ECHO, "w$i"; timeout=60) for i in 1:n]
            while K.diagnostics().waiting < n
                sleep(0.01)
            end
            wakes = K.diagnostics().wakes
            t0 = time_ns()
            foreach(i -> K.send_message(c, ECHO, """{"method":"w$i"}"""; reply_to=ECHO), 1:n)
            foreach(fetch, waiters)
            t1 = time_ns()
            println("$n tasks on $n rings: all replies in ", round((t1 - t0) / 1.0e6; digits=1),
                " ms, ", K.diagnostics().wakes - wakes, " wakes")
        end
    finally
        kill(process)
    end
end

main()
