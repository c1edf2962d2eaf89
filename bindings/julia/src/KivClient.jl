"""
    KivClient

Julia binding of `libkiv_client`, the client library that links this process to a kivbroker
message broker over TCP. Every function here is a thin layer over one exported C call of
`kiv_client.h`; the library keeps one client per process, so there is no handle to pass around.

    using KivClient
    KivClient.connect("tcp://127.0.0.1:7800") do
        KivClient.register_method_ring("calc", "add")
        KivClient.send_message("calc", \"\"\"{"method":"add","args":[1,2]}\"\"\"; reply_to="calc")
        reply = KivClient.fetch_string("calc", "add"; timeout=1.0)   # a String, or nothing
        println(reply, "  ", KivClient.status())
    end

Failures throw a [`KivError`](@ref) that carries the [`KivStatus`](@ref) code; a fetch that
times out returns `nothing`. The library also describes each failure by one line on standard
error, beginning `ERROR: `.

The library is `ENV["KIV_CLIENT_LIB"]` when that is set, else `libkiv_client.so` in the
package's `lib/` directory or the package directory itself, else `libkiv_client.so.0` from the
dynamic loader's search path (an installed copy). It is opened when the module is loaded.
"""
module KivClient

using Libdl

export KivStatus, KivError,
    KIV_OK, KIV_LIB_ERROR, KIV_SERVER_ERROR, KIV_NO_DATA, KIV_INVALID_ARGUMENT, KIV_NOT_ROUTABLE

"""
    KivStatus

The result codes of the library's calls (`kiv_status_t`, a 32-bit int):

| code | value | meaning |
|---|---|---|
| `KIV_OK` | 0 | the call succeeded |
| `KIV_LIB_ERROR` | 1 | local failure: no link (in time), frame not written, no ring registered |
| `KIV_SERVER_ERROR` | 2 | reserved for errors reported by the broker; never returned |
| `KIV_NO_DATA` | 3 | nothing arrived before the fetch timeout |
| `KIV_INVALID_ARGUMENT` | 4 | an argument was rejected, or the subscription table is full |
| `KIV_NOT_ROUTABLE` | 5 | the broker could not route a request to this queue |
"""
@enum KivStatus::Cint begin
    KIV_OK = 0
    KIV_LIB_ERROR = 1
    KIV_SERVER_ERROR = 2
    KIV_NO_DATA = 3
    KIV_INVALID_ARGUMENT = 4
    KIV_NOT_ROUTABLE = 5
end

"""
    KivError(call, code)

Thrown when a library call fails: `call` is the C function (`:kiv_subscribe`, ...), `code` the
[`KivStatus`](@ref) it returned. A fetch that times out is not an error: it returns `nothing`.
"""
struct KivError <: Exception
    call::Symbol
    code::KivStatus
end

Base.showerror(io::IO, e::KivError) = print(io, "KivError: ", e.call, " returned ", e.code)

# --- The library ------------------------------------------------------------------------------

const LIBRARY_ENV = "KIV_CLIENT_LIB"
const LIBRARY_FILE = "libkiv_client.so"

# The C functions used, by their names without the kiv_ prefix.
const FUNCTIONS = (:connect, :disconnect, :start_consumer, :stop_consumer, :is_connected,
    :is_host_connected, :status_str, :set_max_reconnect_duration, :send_message, :subscribe,
    :unsubscribe, :register_method_ring, :unregister_method_ring, :fetch_string)

# The opened library and the address of each function, found once in __init__. The record is a
# constant, so every call reads an address from it without a lookup; that includes the wrapper
# that @threadcall runs on a thread of its own.
mutable struct Library
    path::String
    handle::Ptr{Cvoid}
    connect::Ptr{Cvoid}
    disconnect::Ptr{Cvoid}
    start_consumer::Ptr{Cvoid}
    stop_consumer::Ptr{Cvoid}
    is_connected::Ptr{Cvoid}
    is_host_connected::Ptr{Cvoid}
    status_str::Ptr{Cvoid}
    set_max_reconnect_duration::Ptr{Cvoid}
    send_message::Ptr{Cvoid}
    subscribe::Ptr{Cvoid}
    unsubscribe::Ptr{Cvoid}
    register_method_ring::Ptr{Cvoid}
    unregister_method_ring::Ptr{Cvoid}
    fetch_string::Ptr{Cvoid}
    Library() = new("", ntuple(_ -> C_NULL, 1 + length(FUNCTIONS))...)
end

const LIB = Library()

"""
    library_path() -> String

Where the library is taken from: `ENV["KIV_CLIENT_LIB"]`, else `libkiv_client.so` in the
package's `lib/` directory or in the package directory, else the installed `libkiv_client.so.0`
found by the dynamic loader.
"""
function library_path()
    path = get(ENV, LIBRARY_ENV, "")
    isempty(path) || return path
    package = normpath(joinpath(@__DIR__, ".."))
    for dir in (joinpath(package, "lib"), package)
        candidate = joinpath(dir, LIBRARY_FILE)
        isfile(candidate) && return candidate
    end
    return LIBRARY_FILE * ".0"
end

function __init__()
    path = library_path()
    handle = Libdl.dlopen(path, Libdl.RTLD_NOW; throw_error=false)
    handle === nothing && error("KivClient: cannot open the library '$path'; set ",
        LIBRARY_ENV, " to the path of libkiv_client.so")
    LIB.path = path
    LIB.handle = handle
    for name in FUNCTIONS
        setfield!(LIB, name, Libdl.dlsym(handle, Symbol("kiv_", name)))
    end
    return nothing
end

# --- Helpers ----------------------------------------------------------------------------------

check(call::Symbol, code::Integer) =
    (s = KivStatus(code)) == KIV_OK ? nothing : throw(KivError(call, s))

# An optional text for a `const char *` that may be null: C_NULL, or a String checked for NUL
# (a Cstring argument checks that itself; a pointer argument does not).
optional_text(::Nothing) = C_NULL
function optional_text(s::AbstractString)
    t = String(s)
    occursin('\0', t) && throw(ArgumentError("text contains a NUL character: $(repr(t))"))
    return t
end

payload_bytes(p::Union{String,Vector{UInt8}}) = p
payload_bytes(p::AbstractString) = String(p)
payload_bytes(p::AbstractVector{UInt8}) = Vector{UInt8}(p)

# Monotonic deadline in nanoseconds for a timeout in seconds (Inf: none).
function deadline_ns(timeout::Real)
    timeout >= 0 || return time_ns()
    isfinite(timeout) && timeout < 1.0e9 || return typemax(UInt64)
    return time_ns() + round(UInt64, timeout * 1.0e9)
end

# The wait of one foreign call: at most SLICE_US, at most what is left until the deadline.
const SLICE_US = 5_000

function slice_us(deadline::UInt64)
    now = time_ns()
    now >= deadline && return Cint(0)
    return Cint(min((deadline - now) ÷ 1000, SLICE_US))
end

# --- Connection -------------------------------------------------------------------------------

"""
    connect(url)

Connects to the broker at `url` (`"tcp://host:port"`) and waits up to 60 s for the link. Throws
a [`KivError`](@ref): `KIV_INVALID_ARGUMENT` for a URL that does not parse, `KIV_LIB_ERROR` when
no link came in time (the library keeps trying in the background) or the wait was ended.

The wait runs on a thread of libuv's pool (`@threadcall`), not on a Julia thread: meanwhile
other tasks run and the garbage collector proceeds. An interrupt (Ctrl-C) ends the wait with
[`disconnect`](@ref) and is then rethrown.
"""
function connect(url::AbstractString)
    u = String(url)
    # A task of its own makes the call, so that an interrupt reaching this task can end the
    # library's wait and still let the call come back before we go on.
    worker = @async @threadcall(LIB.connect, Cint, (Cstring,), u)
    code = try
        fetch(worker)
    catch err
        err isa InterruptException || rethrow()
        ccall(LIB.disconnect, Cvoid, ())  # ends the connect wait
        wait(worker)
        rethrow()
    end
    return check(:kiv_connect, code)
end

"""
    connect(f, url)

Connects, calls `f()`, and disconnects however `f` ends; returns what `f` returns.

    KivClient.connect("tcp://127.0.0.1:7800") do
        ...
    end
"""
function connect(f::Function, url::AbstractString)
    connect(url)
    try
        return f()
    finally
        disconnect()
    end
end

"""
    disconnect()

Stops the library's consumer thread, closes the link, frees every ring with the messages it
holds and bars reconnection until the next [`connect`](@ref). Subscriptions stay listed and are
sent again after the next connect, but their rings must be made again with [`subscribe`](@ref).
"""
function disconnect()
    # Stopping the thread may take up to about 10 s while a connect attempt runs: that part is
    # done off the Julia thread. What is left (freeing the rings) is quick.
    @threadcall(LIB.stop_consumer, Cint, ())
    ccall(LIB.disconnect, Cvoid, ())
    return nothing
end

"""
    start_consumer()

Starts the consumer thread if it is not running, with the target of the last
[`connect`](@ref). Throws a [`KivError`](@ref) when the thread cannot be created.
"""
start_consumer() = check(:kiv_start_consumer, ccall(LIB.start_consumer, Cint, ()))

"""
    stop_consumer()

Stops the consumer thread if it runs and closes the link without reporting it lost.
"""
stop_consumer() = check(:kiv_stop_consumer, @threadcall(LIB.stop_consumer, Cint, ()))

# --- Status -----------------------------------------------------------------------------------

"""
    status() -> String

The link as a phrase: `"idle"`, `"disconnected"`, `"connecting"`, `"connected (host up)"`,
`"connected (host down)"`, `"reconnecting"`, `"reconnect timed out"` or `"unknown"`.
"""
status() = unsafe_string(ccall(LIB.status_str, Cstring, ()))

"""
    isconnected() -> Bool

Whether a link to the broker is up.
"""
isconnected() = ccall(LIB.is_connected, Cint, ()) != 0

"""
    ishostconnected() -> Bool

Whether the broker reports that the remote host it serves is connected.
"""
ishostconnected() = ccall(LIB.is_host_connected, Cint, ()) != 0

"""
    set_max_reconnect_duration(seconds)

How long an outage of an established link may last before [`status`](@ref) reports
`"reconnect timed out"` (the attempts go on). Default 7200; 0 gives up at once.
"""
set_max_reconnect_duration(seconds::Integer) =
    check(:kiv_set_max_reconnect_duration,
        ccall(LIB.set_max_reconnect_duration, Cint, (Cint,), seconds))

# --- Messaging --------------------------------------------------------------------------------

"""
    send_message(topic, payload; reply_to=nothing, content_type=nothing)

Publishes a request on `topic`. `payload` is a string or bytes (not empty, at most 2^28 bytes);
`content_type` defaults to `"application/json"`. Texts are limited to 255 bytes. Returns once
the whole frame is in the socket; a reply, if any, is fetched later. Throws a
[`KivError`](@ref): `KIV_INVALID_ARGUMENT` for a bad argument, `KIV_LIB_ERROR` without a link
or when the write failed (the link is then re-established).
"""
function send_message(topic::AbstractString, payload::Union{AbstractString,AbstractVector{UInt8}};
                      reply_to::Union{AbstractString,Nothing}=nothing,
                      content_type::Union{AbstractString,Nothing}=nothing)
    bytes = payload_bytes(payload)
    code = ccall(LIB.send_message, Cint, (Cstring, Ptr{UInt8}, Ptr{UInt8}, Csize_t, Ptr{UInt8}),
        String(topic), optional_text(reply_to), bytes, sizeof(bytes), optional_text(content_type))
    return check(:kiv_send_message, code)
end

"""
    subscribe(queue)

Subscribes to `queue`: makes its ring and tells the broker now if linked, and again after every
reconnect. At most 256 queues.
"""
subscribe(queue::AbstractString) =
    check(:kiv_subscribe, ccall(LIB.subscribe, Cint, (Cstring,), String(queue)))

"""
    unsubscribe(queue)

Ends a subscription and drops its ring with any unread messages.
"""
unsubscribe(queue::AbstractString) =
    check(:kiv_unsubscribe, ccall(LIB.unsubscribe, Cint, (Cstring,), String(queue)))

"""
    register_method_ring(queue, method)

Makes the ring that receives replies on `queue` whose correlation id is `method`. Registering
again keeps the ring and its messages.
"""
register_method_ring(queue::AbstractString, method::AbstractString) =
    check(:kiv_register_method_ring,
        ccall(LIB.register_method_ring, Cint, (Cstring, Cstring), String(queue), String(method)))

"""
    unregister_method_ring(queue, method)

Drops that ring with any unread messages.
"""
unregister_method_ring(queue::AbstractString, method::AbstractString) =
    check(:kiv_unregister_method_ring,
        ccall(LIB.unregister_method_ring, Cint, (Cstring, Cstring), String(queue), String(method)))

"""
    fetch_string(queue, method=nothing; timeout=1.0) -> Union{String,Nothing}

The next message of `queue`, or of its method ring `method`, as a `String` (any bytes; an empty
message is `""`), waiting up to `timeout` seconds (0: one look; `Inf`: no limit). `nothing` when
nothing arrived in time. Throws a [`KivError`](@ref): `KIV_NOT_ROUTABLE` when the broker could
not route a request to the queue (reported once), `KIV_LIB_ERROR` when no such ring is
registered, `KIV_INVALID_ARGUMENT` for an empty queue name.

A thread inside a foreign call cannot be stopped by the garbage collector, so one long wait in
the library would hold up every thread of the program. The wait is therefore made of short
calls (at most $(SLICE_US ÷ 1000) ms each, the time left carried over) with a `yield()` between
them: other tasks run, the collector proceeds and Ctrl-C interrupts the wait.
"""
function fetch_string(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
                      timeout::Real=1.0)
    q = String(queue)
    m = optional_text(method)
    deadline = deadline_ns(timeout)
    st = Ref{Cint}(Cint(KIV_NO_DATA))
    while true
        value = ccall(LIB.fetch_string, Any, (Cstring, Ptr{UInt8}, Cint, Ref{Cint}),
            q, m, slice_us(deadline), st)
        code = KivStatus(st[])
        code == KIV_OK && return value::String
        code == KIV_NO_DATA || throw(KivError(:kiv_fetch_string, code))
        time_ns() >= deadline && return nothing
        yield()
    end
end

"""
    fetch_vector(queue, method=nothing; timeout=1.0) -> Union{Vector{UInt8},Nothing}

As [`fetch_string`](@ref), but the message comes as a `Vector{UInt8}` (an empty message is an
empty vector); `nothing` when nothing arrived in time, and the same errors.

It reads through `kiv_fetch_string` and copies the bytes once more: `kiv_fetch_vector` has no
status, so in its short calls a missing ring or a request nobody routed would look like a
timeout, and a missing ring would be reported on standard error at every call.
"""
function fetch_vector(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
                      timeout::Real=1.0)
    s = fetch_string(queue, method; timeout=timeout)
    return s === nothing ? nothing : Vector{UInt8}(codeunits(s))
end

end # module
