"""
    KivClient

Julia binding of `libkiv_client`, the client library that links this process to a kivbroker
message broker over TCP. The library keeps one client per process, so there is no handle to
pass around.

    using KivClient
    KivClient.connect("tcp://127.0.0.1:7800") do
        KivClient.register_method_ring("calc", "add")
        KivClient.send_message("calc", \"\"\"{"method":"add","args":[1,2]}\"\"\"; reply_to="calc")
        reply = KivClient.fetch_string("calc", "add"; timeout=1.0)   # a String, or nothing
        println(reply, "  ", KivClient.status())
    end

No call of this package waits inside the library. A wait (for a message, for the link) parks
the task in Julia's event loop until the library's event descriptor says that something
changed, so any number of tasks may wait at once with no thread held, the garbage collector and
Ctrl-C working throughout.

Failures throw a [`KivError`](@ref) that carries the [`KivStatus`](@ref) code and a message; a
fetch that times out returns `nothing`.

The library is opened at the first call: the one given to [`set_library`](@ref), else
`ENV["KIV_CLIENT_LIB"]`, else `libkiv_client.so` in the package's `lib/` directory or the
package directory itself, else `libkiv_client.so.0` from the dynamic loader's search path.
"""
module KivClient

using Libdl
using FileWatching: FDWatcher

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
    KivError(call, code, message)

Thrown when a library call fails: `call` is the C function (`:kiv_subscribe`, ...), `code` the
[`KivStatus`](@ref) it returned and `message` what went wrong in words (for a failed
[`connect`](@ref), the library's own account of why the link is not up). A fetch that times out
is not an error: it returns `nothing`.
"""
struct KivError <: Exception
    call::Symbol
    code::KivStatus
    message::String
end

KivError(call::Symbol, code::KivStatus) = KivError(call, code, describe(code))

Base.showerror(io::IO, e::KivError) =
    print(io, "KivError: ", e.call, " returned ", e.code, ": ", e.message)

function describe(code::KivStatus)
    code == KIV_LIB_ERROR && return "local failure (no link, frame not written, or no such ring)"
    code == KIV_SERVER_ERROR && return "the broker reported an error"
    code == KIV_NO_DATA && return "nothing arrived in time"
    code == KIV_INVALID_ARGUMENT && return "an argument was rejected"
    code == KIV_NOT_ROUTABLE && return "the broker could not route a request to this queue"
    return "the call succeeded"
end

# A fetch's failures, told in the terms of the ring the caller named.
function fetch_error(call::Symbol, code::KivStatus, queue::String, method)
    ring = method isa String ? "$(repr(queue)) / $(repr(method))" : repr(queue)
    code == KIV_LIB_ERROR && return KivError(call, code, "no ring is registered for $ring")
    code == KIV_NOT_ROUTABLE &&
        return KivError(call, code, "the broker could not route a request to $(repr(queue))")
    return KivError(call, code)
end

check(call::Symbol, code::Integer) =
    (s = KivStatus(code)) == KIV_OK ? nothing : throw(KivError(call, s))

# --- The library ------------------------------------------------------------------------------

const LIBRARY_ENV = "KIV_CLIENT_LIB"
const LIBRARY_FILE = "libkiv_client.so"

# The exported calls this package makes, looked up once when the library is opened.
const WRAPPED = (:kiv_connect_timeout, :kiv_disconnect, :kiv_start_consumer, :kiv_stop_consumer,
    :kiv_is_connected, :kiv_is_host_connected, :kiv_status_str, :kiv_set_max_reconnect_duration,
    :kiv_send_message, :kiv_subscribe, :kiv_unsubscribe, :kiv_register_method_ring,
    :kiv_unregister_method_ring, :kiv_fetch_string, :kiv_fetch_bytes, :kiv_bytes_free,
    :kiv_event_fd, :kiv_get_stats, :kiv_ring_stats, :kiv_link_error, :kiv_version)

# The exported calls this package leaves alone, and why.
#
# kiv_fetch_vector writes the message into a new Vector{UInt8} through the first word of the
# array object, and that word is the element address on every Julia this package supports
# (julia.h): in 1.10 jl_array_t begins with `void *data`; from 1.11 on (Array rebuilt on Memory)
# it begins with `jl_genericmemoryref_t ref`, whose first member `ptr_or_offset` is the element
# address for an element type that is not an isbits union, as UInt8 is; 1.12 keeps that layout.
# So the call is sound on 1.10 and later, but it reports no status: in a wait made of one-look
# calls a missing ring or an unroutable request would pass for "no message yet", and a missing
# ring would print an error line at every look.
# The package drives the library's default client, as every call without a handle does.
const HANDLES = "the package drives the default client, through the calls without a handle"
const UNWRAPPED = (
    kiv_connect = "waits up to 60 s in the call; connect() waits in the event loop instead",
    kiv_fetch_vector = "reports no status; fetch_vector() reads through kiv_fetch_bytes",
    kiv_send_messages = "publish() sends one message a call; batches come to the package later",
    kiv_set_fetch_spin = "the package waits in the event loop, where a spin would hold its thread",
    kiv_set_log_handler = "the lines stay on standard error until the package routes them to logging",
    kiv_client_send_messages = HANDLES,
    kiv_client_set_fetch_spin = HANDLES,
    kiv_client_new = HANDLES,
    kiv_client_free = HANDLES,
    kiv_default_client = HANDLES,
    kiv_client_connect = HANDLES,
    kiv_client_connect_timeout = HANDLES,
    kiv_client_disconnect = HANDLES,
    kiv_client_start_consumer = HANDLES,
    kiv_client_stop_consumer = HANDLES,
    kiv_client_is_connected = HANDLES,
    kiv_client_is_host_connected = HANDLES,
    kiv_client_status_str = HANDLES,
    kiv_client_set_max_reconnect_duration = HANDLES,
    kiv_client_send_message = HANDLES,
    kiv_client_subscribe = HANDLES,
    kiv_client_unsubscribe = HANDLES,
    kiv_client_register_method_ring = HANDLES,
    kiv_client_unregister_method_ring = HANDLES,
    kiv_client_fetch_string = HANDLES,
    kiv_client_fetch_vector = HANDLES,
    kiv_client_fetch_bytes = HANDLES,
    kiv_client_event_fd = HANDLES,
    kiv_client_get_stats = HANDLES,
    kiv_client_ring_stats = HANDLES,
    kiv_client_link_error = HANDLES,
)

# The opened library and the address of each call. Fields are written once, under OPEN_LOCK,
# before `handle` is published with release order; a reader that sees a handle (acquire) sees
# every address.
mutable struct Library
    @atomic handle::Ptr{Cvoid}
    path::String
    kiv_connect_timeout::Ptr{Cvoid}
    kiv_disconnect::Ptr{Cvoid}
    kiv_start_consumer::Ptr{Cvoid}
    kiv_stop_consumer::Ptr{Cvoid}
    kiv_is_connected::Ptr{Cvoid}
    kiv_is_host_connected::Ptr{Cvoid}
    kiv_status_str::Ptr{Cvoid}
    kiv_set_max_reconnect_duration::Ptr{Cvoid}
    kiv_send_message::Ptr{Cvoid}
    kiv_subscribe::Ptr{Cvoid}
    kiv_unsubscribe::Ptr{Cvoid}
    kiv_register_method_ring::Ptr{Cvoid}
    kiv_unregister_method_ring::Ptr{Cvoid}
    kiv_fetch_string::Ptr{Cvoid}
    kiv_fetch_bytes::Ptr{Cvoid}
    kiv_bytes_free::Ptr{Cvoid}
    kiv_event_fd::Ptr{Cvoid}
    kiv_get_stats::Ptr{Cvoid}
    kiv_ring_stats::Ptr{Cvoid}
    kiv_link_error::Ptr{Cvoid}
    kiv_version::Ptr{Cvoid}
    Library() = new(C_NULL, "", ntuple(_ -> C_NULL, length(WRAPPED))...)
end

const LIB = Library()
# Opens the library once. Taken alone, or inside WAKE.lock (the first wait opens the library
# for its descriptor), never the other way round.
const OPEN_LOCK = ReentrantLock()

"""
    library_path() -> String

The library in use, or the one the first call will open: `ENV["KIV_CLIENT_LIB"]`, else
`libkiv_client.so` in the package's `lib/` directory or in the package directory, else the
installed `libkiv_client.so.0` found by the dynamic loader.
"""
function library_path()
    (@atomic :acquire LIB.handle) == C_NULL || return LIB.path
    path = get(ENV, LIBRARY_ENV, "")
    isempty(path) || return path
    package = normpath(joinpath(@__DIR__, ".."))
    for dir in (joinpath(package, "lib"), package)
        candidate = joinpath(dir, LIBRARY_FILE)
        isfile(candidate) && return candidate
    end
    return LIBRARY_FILE * ".0"
end

"""
    set_library(path)

Opens the library at `path` now, before any other call of this package; later calls use it.
Throws when it cannot be opened, or when another library is already in use (the library holds
the process's one client, so it cannot be swapped).
"""
function set_library(path::AbstractString)
    p = String(path)
    lock(OPEN_LOCK) do
        if (@atomic :acquire LIB.handle) != C_NULL
            LIB.path == p && return nothing
            error("KivClient: the library is already in use from '", LIB.path,
                "'; set_library must come before the first call")
        end
        open_library(p)
    end
    return nothing
end

# The library, opened at the first call. Loading the package never opens it, so that a program
# can still point at it after `using KivClient`.
@inline function api()
    (@atomic :acquire LIB.handle) == C_NULL && lock(() -> open_library(library_path()), OPEN_LOCK)
    return LIB
end

function open_library(path::String)
    (@atomic :acquire LIB.handle) == C_NULL || return nothing
    handle = try
        Libdl.dlopen(path, Libdl.RTLD_NOW)
    catch err
        error("KivClient: cannot open the library '", path, "' (", sprint(showerror, err),
            "). Point at libkiv_client.so with ENV[\"", LIBRARY_ENV,
            "\"] or KivClient.set_library(path) before the first call.")
    end
    for name in WRAPPED
        address = Libdl.dlsym(handle, name; throw_error=false)
        if address === nothing
            Libdl.dlclose(handle)
            error("KivClient: the library '", path, "' has no ", name,
                "; it is older than this package")
        end
        setfield!(LIB, name, address)
    end
    LIB.path = path
    @atomic :release LIB.handle = handle
    return nothing
end

# --- Waiting ----------------------------------------------------------------------------------
#
# The library makes one descriptor (an eventfd) readable whenever a message is filed, a
# not-routable report is stored, a ring is removed or the link comes up or goes down. One
# watcher task for the process waits on it in Julia's event loop; each time it fires, the
# watcher clears it, moves `generation` on and wakes every waiting task, which then looks again
# with a call that does not wait (timeout 0). A task takes the generation before it looks, so
# a change that lands between its look and its wait moves the generation and the wait returns
# at once: no wake-up is lost.

mutable struct Wake
    lock::ReentrantLock                 # guards every field below; never replaced
    generation::UInt64                  # moved on after each clearing of the descriptor
    waiting::Vector{Threads.Condition}  # one per waiting task, oldest first, on `lock`
    watcher::Union{Task,Nothing}
    failure::Union{Exception,Nothing}   # why the watcher stopped, if it did
    disconnects::UInt64                 # disconnect() calls, to end a connect wait
end

const WAKE = Wake(ReentrantLock(), 0, Threads.Condition[], nothing, nothing, 0)

function watcher_started()
    lock(WAKE.lock) do
        WAKE.failure === nothing ||
            error("KivClient: the event watcher stopped: ", sprint(showerror, WAKE.failure))
        WAKE.watcher === nothing || return WAKE.generation
        fd = ccall(api().kiv_event_fd, Cint, ())
        fd >= 0 || throw(KivError(:kiv_event_fd, KIV_LIB_ERROR,
            "the library could not make its event descriptor"))
        WAKE.watcher = Threads.@spawn watch(fd)
        return WAKE.generation
    end
end

function watch(fd::Cint)
    watcher = nothing
    counter = Ref{UInt64}(0)
    try
        watcher = FDWatcher(Base.RawFD(fd), true, false)
        while true
            # Clear first, then wake: whatever was filed before the read is seen by the looks
            # that follow, and whatever is filed after it makes the descriptor readable again.
            # The descriptor does not block: an empty one answers EAGAIN at once.
            ccall(:read, Cssize_t, (Cint, Ptr{UInt64}, Csize_t), fd, counter, sizeof(UInt64))
            lock(WAKE.lock) do
                WAKE.generation += 1
                foreach(notify, WAKE.waiting)
            end
            wait(watcher)  # level-triggered: returns while the descriptor stays readable
        end
    catch err
        # Waiting tasks must not sleep on a watcher that is gone: they wake and raise this.
        lock(WAKE.lock) do
            WAKE.failure = err
            WAKE.generation += 1
            foreach(notify, WAKE.waiting)
        end
    finally
        watcher === nothing || close(watcher)
    end
end

# Returns once the generation is no longer `seen` or the deadline (time_ns) has passed, or
# earlier: callers look again after every return.
function wait_change(seen::UInt64, deadline::UInt64)
    lock(WAKE.lock)
    try
        WAKE.generation == seen || return nothing
        WAKE.failure === nothing || return nothing
        now = time_ns()
        now >= deadline && return nothing
        cond = Threads.Condition(WAKE.lock)
        push!(WAKE.waiting, cond)
        timer = deadline == typemax(UInt64) ? nothing :
            Timer(_ -> lock(() -> notify(cond), WAKE.lock), max((deadline - now) / 1.0e9, 0.001))
        try
            wait(cond)
        finally
            timer === nothing || close(timer)
            i = findfirst(c -> c === cond, WAKE.waiting)
            i === nothing || deleteat!(WAKE.waiting, i)
        end
    finally
        unlock(WAKE.lock)
    end
    return nothing
end

# Calls `look()` (which must not wait) until it returns something other than `nothing`, or the
# deadline passes (then `nothing`), parking the task between looks.
function wait_for(look, deadline::UInt64)
    while true
        seen = watcher_started()
        value = look()
        value === nothing || return value
        time_ns() >= deadline && return nothing
        wait_change(seen, deadline)
    end
end

# Monotonic deadline in nanoseconds for a timeout in seconds (0 or less: now; Inf: none).
function deadline_ns(timeout::Real)
    timeout > 0 || return time_ns()
    isfinite(timeout) && timeout < 1.0e9 || return typemax(UInt64)
    return time_ns() + round(UInt64, timeout * 1.0e9)
end

# --- Helpers ----------------------------------------------------------------------------------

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

# --- Connection -------------------------------------------------------------------------------

"""
    connect(url; timeout=60)

Connects to the broker at `url` (`"tcp://host:port"`) and waits up to `timeout` seconds for the
link, the task parked meanwhile. The library's first attempt at a new target begins 1 s after
the call, so a `timeout` below about a second is too short for it; calling `connect` again for
the same target before the link is up keeps that attempt where it is. Throws a
[`KivError`](@ref): `KIV_INVALID_ARGUMENT` for a URL that does not parse; `KIV_LIB_ERROR` when
no link came in time, its message the library's account of why (the library keeps trying in
the background until [`disconnect`](@ref)), or when a disconnect ended the wait. An interrupt
(Ctrl-C) during the wait disconnects and is rethrown.
"""
function connect(url::AbstractString; timeout::Real=60)
    u = String(url)
    lib = api()
    watcher_started()  # before the link can come up, so that its event is not missed
    check(:kiv_connect_timeout, ccall(lib.kiv_connect_timeout, Cint, (Cstring, Cint), u, 0))
    disconnects = lock(() -> WAKE.disconnects, WAKE.lock)
    # The call above has set the link to "connecting": "disconnected" now means that no link
    # is sought any more (a disconnect from anywhere, or a refusal the library does not retry).
    ended() = lock(() -> WAKE.disconnects != disconnects, WAKE.lock) || status() == "disconnected"
    outcome = try
        wait_for(deadline_ns(timeout)) do
            isconnected() && return :linked
            ended() && return :ended
            return nothing
        end
    catch err
        err isa InterruptException && disconnect()
        rethrow()
    end
    outcome === :linked && return nothing
    why = link_error()
    what = outcome === :ended ? "the link to $u was given up during the wait" :
        "no link to $u within $(timeout) s"
    throw(KivError(:kiv_connect_timeout, KIV_LIB_ERROR, isempty(why) ? what : what * ": " * why))
end

"""
    connect(f, url; timeout=60)

Connects, calls `f()`, and disconnects however this ends, a failed connect included; returns
what `f` returns.

    KivClient.connect("tcp://127.0.0.1:7800") do
        ...
    end
"""
function connect(f::Function, url::AbstractString; timeout::Real=60)
    try
        connect(url; timeout=timeout)
        return f()
    finally
        disconnect()
    end
end

"""
    disconnect()

Stops the library's consumer thread (within about 250 ms), closes the link, frees every ring
with the messages it holds and bars reconnection until the next [`connect`](@ref). Tasks waiting
in a fetch wake and raise `KIV_LIB_ERROR` (their ring is gone); a task waiting in `connect`
raises too. Subscriptions stay listed and are sent again after the next connect, but their
rings must be made again with [`subscribe`](@ref).
"""
function disconnect()
    ccall(api().kiv_disconnect, Cvoid, ())
    lock(WAKE.lock) do
        WAKE.disconnects += 1
        WAKE.generation += 1
        foreach(notify, WAKE.waiting)
    end
    return nothing
end

"""
    start_consumer()

Starts the consumer thread if it is not running, with the target of the last
[`connect`](@ref). Throws a [`KivError`](@ref) when the thread cannot be created.
"""
start_consumer() = check(:kiv_start_consumer, ccall(api().kiv_start_consumer, Cint, ()))

"""
    stop_consumer()

Stops the consumer thread if it runs (within about 250 ms) and closes the link without
reporting it lost.
"""
stop_consumer() = check(:kiv_stop_consumer, ccall(api().kiv_stop_consumer, Cint, ()))

# --- Status -----------------------------------------------------------------------------------

"""
    status() -> String

The link as a phrase: `"idle"`, `"disconnected"`, `"connecting"`, `"connected (host up)"`,
`"connected (host down)"`, `"reconnecting"`, `"reconnect timed out"` or `"unknown"`.
"""
status() = unsafe_string(ccall(api().kiv_status_str, Cstring, ()))

"""
    isconnected() -> Bool

Whether a link to the broker is up.
"""
isconnected() = ccall(api().kiv_is_connected, Cint, ()) != 0

"""
    ishostconnected() -> Bool

Whether the broker reports that the remote host it serves is connected.
"""
ishostconnected() = ccall(api().kiv_is_host_connected, Cint, ()) != 0

"""
    link_error() -> String

Why the link is not up, in the library's words (`""` while it is up, or before any attempt).
"""
function link_error()
    lib = api()
    len = ccall(lib.kiv_link_error, Csize_t, (Ptr{UInt8}, Csize_t), C_NULL, 0)
    while len > 0
        buf = Vector{UInt8}(undef, len + 1)
        full = ccall(lib.kiv_link_error, Csize_t, (Ptr{UInt8}, Csize_t), buf, length(buf))
        # The text may have changed between the two calls: a longer one is asked for again.
        full <= len && return String(resize!(buf, full))
        len = full
    end
    return ""
end

"""
    set_max_reconnect_duration(seconds)

How long an outage of an established link may last before [`status`](@ref) reports
`"reconnect timed out"` (the attempts go on). Default 7200; 0 gives up at once.
"""
set_max_reconnect_duration(seconds::Integer) =
    check(:kiv_set_max_reconnect_duration,
        ccall(api().kiv_set_max_reconnect_duration, Cint, (Cint,), seconds))

"""
    version() -> VersionNumber

The version of the library in use.
"""
version() = VersionNumber(unsafe_string(ccall(api().kiv_version, Cstring, ())))

# --- Counters ---------------------------------------------------------------------------------

# The library's counters, field for field as it lays them out.
struct KivStats
    frames_received::UInt64
    bytes_received::UInt64
    frames_sent::UInt64
    bytes_sent::UInt64
    messages_filed::UInt64
    messages_fetched::UInt64
    messages_evicted::UInt64
    messages_dropped::UInt64
    marks_stored::UInt64
    links_established::UInt64
    links_lost::UInt64
    connect_attempts::UInt64
    connect_failures::UInt64
    pings_sent::UInt64
    pongs_received::UInt64
    broker_errors_left_out::UInt64
end

"""
    stats() -> NamedTuple

The process-wide counters of the library since it was loaded, as `UInt64`s: `frames_received`,
`bytes_received`, `frames_sent`, `bytes_sent`, `messages_filed`, `messages_fetched`,
`messages_evicted`, `messages_dropped`, `marks_stored`, `links_established`, `links_lost`,
`connect_attempts`, `connect_failures`, `pings_sent`, `pongs_received`,
`broker_errors_left_out`. Each is read on its own,
so counters that move together may be a moment apart.
"""
function stats()
    out = Ref{KivStats}()
    check(:kiv_get_stats,
        ccall(api().kiv_get_stats, Cint, (Ref{KivStats}, Csize_t), out, sizeof(KivStats)))
    s = out[]
    return NamedTuple{fieldnames(KivStats)}(ntuple(i -> getfield(s, i), Val(fieldcount(KivStats))))
end

"""
    ring_stats(queue, method=nothing) -> (held=UInt64, evicted=UInt64)

How many messages the ring of `queue` (or its method ring `method`) holds now, and how many it
has pushed out unread since it was made. Throws a [`KivError`](@ref) when there is no such ring.
"""
function ring_stats(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing)
    held = Ref{UInt64}(0)
    evicted = Ref{UInt64}(0)
    q = String(queue)
    m = optional_text(method)
    code = KivStatus(ccall(api().kiv_ring_stats, Cint,
        (Cstring, Ptr{UInt8}, Ref{UInt64}, Ref{UInt64}), q, m, held, evicted))
    code == KIV_OK || throw(fetch_error(:kiv_ring_stats, code, q, m))
    return (held=held[], evicted=evicted[])
end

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
    code = ccall(api().kiv_send_message, Cint,
        (Cstring, Ptr{UInt8}, Ptr{UInt8}, Csize_t, Ptr{UInt8}),
        String(topic), optional_text(reply_to), bytes, sizeof(bytes), optional_text(content_type))
    return check(:kiv_send_message, code)
end

"""
    subscribe(queue)

Subscribes to `queue`: makes its ring and tells the broker now if linked, and again after every
reconnect. At most 256 queues.
"""
subscribe(queue::AbstractString) =
    check(:kiv_subscribe, ccall(api().kiv_subscribe, Cint, (Cstring,), String(queue)))

"""
    unsubscribe(queue)

Ends a subscription and drops its ring with any unread messages.
"""
unsubscribe(queue::AbstractString) =
    check(:kiv_unsubscribe, ccall(api().kiv_unsubscribe, Cint, (Cstring,), String(queue)))

"""
    register_method_ring(queue, method)

Makes the ring that receives replies on `queue` whose correlation id is `method`. Registering
again keeps the ring and its messages.
"""
register_method_ring(queue::AbstractString, method::AbstractString) =
    check(:kiv_register_method_ring, ccall(api().kiv_register_method_ring, Cint,
        (Cstring, Cstring), String(queue), String(method)))

"""
    unregister_method_ring(queue, method)

Drops that ring with any unread messages.
"""
unregister_method_ring(queue::AbstractString, method::AbstractString) =
    check(:kiv_unregister_method_ring, ccall(api().kiv_unregister_method_ring, Cint,
        (Cstring, Cstring), String(queue), String(method)))

# --- Fetching ---------------------------------------------------------------------------------

"""
    fetch_string(queue, method=nothing; timeout=1.0) -> Union{String,Nothing}

The next message of `queue`, or of its method ring `method`, as a `String` (any bytes; an empty
message is `""`), waiting up to `timeout` seconds (0: one look; `Inf`: no limit). `nothing`
when nothing arrived in time. Throws a [`KivError`](@ref): `KIV_NOT_ROUTABLE` when the broker
could not route a request to the queue (reported once), `KIV_LIB_ERROR` when no such ring is
registered (also when [`disconnect`](@ref) removes it during the wait),
`KIV_INVALID_ARGUMENT` for an empty queue name.

The task is parked while it waits (see the module's documentation): other tasks run, the
garbage collector proceeds and Ctrl-C interrupts the wait.
"""
function fetch_string(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
                      timeout::Real=1.0)
    q = String(queue)
    m = optional_text(method)
    st = Ref{Cint}(Cint(KIV_NO_DATA))
    return wait_for(deadline_ns(timeout)) do
        value = ccall(api().kiv_fetch_string, Any, (Cstring, Ptr{UInt8}, Cint, Ref{Cint}),
            q, m, 0, st)
        code = KivStatus(st[])
        code == KIV_OK && return value::String
        code == KIV_NO_DATA && return nothing
        throw(fetch_error(:kiv_fetch_string, code, q, m))
    end
end

# One look at a ring through kiv_fetch_bytes: the block the library hands over (pointer,
# length), `nothing` when there is none, or the failure thrown.
function take_block(q::String, m)
    data = Ref{Ptr{Cvoid}}(C_NULL)
    len = Ref{Csize_t}(0)
    code = KivStatus(ccall(api().kiv_fetch_bytes, Cint,
        (Cstring, Ptr{UInt8}, Cint, Ref{Ptr{Cvoid}}, Ref{Csize_t}), q, m, 0, data, len))
    code == KIV_OK && return (data[], len[])
    code == KIV_NO_DATA && return nothing
    throw(fetch_error(:kiv_fetch_bytes, code, q, m))
end

free_block(data::Ptr{Cvoid}) = ccall(api().kiv_bytes_free, Cvoid, (Ptr{Cvoid},), data)

"""
    fetch_bytes(queue, method=nothing; timeout=1.0) -> Union{Vector{UInt8},Nothing}

As [`fetch_string`](@ref), but the message comes as a `Vector{UInt8}` of its own (an empty
message is an empty vector); `nothing` when nothing arrived in time, and the same errors.

The library's block is copied once into the vector and released at once. Wrapping the block
itself would save that copy but is not sound here: the block is released with
`kiv_bytes_free`, not `free`, so it cannot be handed over with `own=true`; and with a finalizer
that releases it instead, the collector, which does not see the block's size, would let many
large blocks pile up. For reading without a copy, use the form that lends the block to a
function.
"""
function fetch_bytes(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
                     timeout::Real=1.0)
    block = wait_block(queue, method, timeout)
    block === nothing && return nothing
    data, len = block
    try
        bytes = Vector{UInt8}(undef, len)
        GC.@preserve bytes unsafe_copyto!(pointer(bytes), Ptr{UInt8}(data), len)
        return bytes
    finally
        free_block(data)
    end
end

# The next block of the queue (or its method ring) as (data, len), or nothing once timeout
# seconds have passed; the caller gives the block back with free_block.
function wait_block(queue::AbstractString, method, timeout::Real)
    q = String(queue)
    m = optional_text(method)
    return wait_for(() -> take_block(q, m), deadline_ns(timeout))
end

"""
    fetch_bytes(f, queue, method=nothing; timeout=1.0)

Waits as [`fetch_bytes`](@ref), then calls `f(bytes)` with a `Vector{UInt8}` that views the
library's block without copying it, releases the block however `f` ends and returns what `f`
returns; `nothing`, without calling `f`, when nothing arrived in time. `bytes` is valid only
while `f` runs: keep a `copy` of whatever must outlive it.
"""
function fetch_bytes(f::Function, queue::AbstractString,
                     method::Union{AbstractString,Nothing}=nothing; timeout::Real=1.0)
    block = wait_block(queue, method, timeout)
    block === nothing && return nothing
    data, len = block
    try
        return f(unsafe_wrap(Array, Ptr{UInt8}(data), len; own=false))
    finally
        free_block(data)
    end
end

"""
    fetch_vector(queue, method=nothing; timeout=1.0) -> Union{Vector{UInt8},Nothing}

The same as [`fetch_bytes`](@ref): an empty message is an empty vector, and a missing ring or
an unroutable request is raised, not taken for a timeout.
"""
fetch_vector(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
             timeout::Real=1.0) = fetch_bytes(queue, method; timeout=timeout)

end # module
