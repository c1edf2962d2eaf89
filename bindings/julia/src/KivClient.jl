# SPDX-License-Identifier: MIT
"""
    KivClient

Julia binding of `libkiv_client`, the client library that links this process to a kivbroker
message broker over TCP. Every function takes an optional [`Client`](@ref) first; without one it
acts on the library's default client.

    using KivClient
    KivClient.connect("tcp://127.0.0.1:7800") do
        KivClient.register_method_ring("calc", "add")
        KivClient.send_message("calc", \"\"\"{"method":"add","args":[1,2]}\"\"\"; reply_to="calc")
        reply = KivClient.fetch_string("calc", "add"; timeout=1.0)   # a String, or nothing
        println(reply, "  ", KivClient.status())
    end

Waiting. A wait for a message or for the link never happens inside the library: the task parks
in Julia's event loop until the client's event descriptor says that something changed, so any
number of tasks may wait at once and Ctrl-C ends a wait. Some calls do wait inside the library
for a short while: `disconnect` and `stop_consumer` and `close(client)` (up to 250 ms, or a name
lookup in progress), `send_message`, `subscribe` and `unsubscribe` (up to 1 s at a time on a full
socket buffer), `link_error` and `link_url` (a write to the link in progress) and `connect`
(while a disconnect of the same client ends its thread). Every library call of the package but
[`raw_fetch_string`](@ref) is made GC-safe (on Julia 1.12 with `@ccall gc_safe=true`, before
with the runtime's `jl_gc_safe_enter` / `jl_gc_safe_leave`), so a collection never waits for
it; but on Julia 1.10 and 1.11 the event loop runs on a worker thread, and a worker thread held
in such a call holds the loop with it. Start Julia there with an interactive thread
(`julia -t N,1`).

Failures throw a [`KivError`](@ref) that carries the [`KivStatus`](@ref) code and a message; a
fetch that times out returns `nothing`.

The library is opened at the first call: the one given to [`set_library`](@ref), else
`ENV["KIV_CLIENT_LIB"]`, else `libkiv_client.so` in the package's `lib/` directory or the
package directory itself, else `libkiv_client.so.0` from the dynamic loader's search path. Its
version must be one the package supports ([`SUPPORTED_LIBRARY`](@ref)).
"""
module KivClient

using Libdl
using FileWatching: FDWatcher

export KivStatus, KivError, Client,
    KIV_OK, KIV_LIB_ERROR, KIV_SERVER_ERROR, KIV_NO_DATA, KIV_INVALID_ARGUMENT, KIV_NOT_ROUTABLE

"""
    KivStatus

The result codes of the library's calls (`kiv_status_t`, a 32-bit int):

| code | value | meaning |
|---|---|---|
| `KIV_OK` | 0 | the call succeeded |
| `KIV_LIB_ERROR` | 1 | local failure: no link (in time), frame not written, no ring registered |
| `KIV_SERVER_ERROR` | 2 | reserved for errors reported by the broker; this library never returns it |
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

Thrown when a library call fails for any reason but a rejected argument (that is an
`ArgumentError`): `call` is the C function (`:kiv_client_subscribe`, ...), `code` the
[`KivStatus`](@ref) it returned (or, for a status this package does not know, its number as an
`Int32`) and `message` what went wrong, in the library's own words where it has some ("Not
connected to broker; cannot send."; for a failed [`connect`](@ref), its account of why the link
is not up). A fetch that times out is not an error: it returns `nothing`.
"""
struct KivError <: Exception
    call::Symbol
    code::Union{KivStatus,Int32}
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

# The status a call returned; a code outside the enum (a newer library) is a failure of its own
# rather than an ArgumentError from the enum's constructor.
function status_of(call::Symbol, code::Integer)
    for s in instances(KivStatus)
        Integer(s) == code && return s
    end
    throw(KivError(call, Int32(code), "status $code, which this package does not know"))
end

# A fetch's failures, told in the terms of the ring the caller named where the library is silent
# (it prints nothing for a missing ring).
function fetch_error(call::Symbol, code::KivStatus, queue::String, method)
    ring = method isa String ? "$(repr(queue)) / $(repr(method))" : repr(queue)
    code == KIV_LIB_ERROR && return failure(call, code, "no ring is registered for $ring")
    code == KIV_INVALID_ARGUMENT && isempty(queue) && return failure(call, code, "the queue name is empty")
    code == KIV_NOT_ROUTABLE &&
        return failure(call, code, "the broker could not route a request to $(repr(queue))")
    return failure(call, code)
end

check(call::Symbol, code::Integer, fallback::AbstractString...) =
    (s = status_of(call, code)) == KIV_OK ? nothing : throw(failure(call, s, fallback...))

# --- GC-safe foreign calls ------------------------------------------------------------------
#
# `@gcsafe ccall(f, R, (T...), args...)` makes the call with the thread in the GC-safe state, so
# that a collection started by another thread does not wait for it to return. Only for calls
# that do not touch Julia objects: the library's own, never its fetch that allocates a String.
# On 1.12 the compiler does the transition (`@ccall gc_safe=true`); before, the arguments are
# converted and rooted first, and the runtime's exported jl_gc_safe_enter / jl_gc_safe_leave
# bracket the bare call, with no Julia code between them that could allocate.

@inline gc_safe_enter() = ccall(:jl_gc_safe_enter, Int8, ())
@inline gc_safe_leave(state::Int8) = ccall(:jl_gc_safe_leave, Cvoid, (Int8,), state)

macro gcsafe(ex)
    (Meta.isexpr(ex, :call) && ex.args[1] === :ccall && length(ex.args) >= 4 &&
        Meta.isexpr(ex.args[4], :tuple)) ||
        error("@gcsafe wants ccall(f, ReturnType, (ArgTypes...), args...)")
    f, rettype, types = ex.args[2], ex.args[3], ex.args[4].args
    args = ex.args[5:end]
    length(args) == length(types) || error("@gcsafe: as many arguments as argument types")
    if VERSION >= v"1.12.0-"
        typed = [Expr(:(::), a, t) for (a, t) in zip(args, types)]
        call = Expr(:(::), Expr(:call, Expr(:$, f), typed...), rettype)
        return esc(Expr(:macrocall, Symbol("@ccall"), __source__, Expr(:(=), :gc_safe, true), call))
    end
    # A Ref{T} argument is handed over as the Ptr{T} it was converted to.
    bare(t) = Meta.isexpr(t, :curly) && t.args[1] === :Ref ? Expr(:curly, :Ptr, t.args[2]) : t
    kept = [gensym("kept") for _ in args]
    passed = [gensym("passed") for _ in args]
    fptr, state, result = gensym("f"), gensym("state"), gensym("result")
    inner = Expr(:block)
    for (p, k, t) in zip(passed, kept, types)
        push!(inner.args, :($p = Base.unsafe_convert($(bare(t)), $k)))
    end
    push!(inner.args, :($state = $(GlobalRef(@__MODULE__, :gc_safe_enter))()))
    push!(inner.args, Expr(:(=), result,
        Expr(:call, :ccall, fptr, rettype, Expr(:tuple, map(bare, types)...), passed...)))
    push!(inner.args, :($(GlobalRef(@__MODULE__, :gc_safe_leave))($state)))
    push!(inner.args, result)
    outer = Expr(:block, :($fptr = $f))
    for (k, a, t) in zip(kept, args, types)
        push!(outer.args, :($k = Base.cconvert($t, $a)))
    end
    # With nothing to keep, no GC.@preserve: the bare block is the whole call.
    push!(outer.args, isempty(kept) ? inner :
        Expr(:macrocall, Expr(:., :GC, QuoteNode(Symbol("@preserve"))), __source__, kept..., inner))
    return esc(outer)
end

# The library's line for the thread's last call ("" when it printed none), without "ERROR: ".
# Read right after the failing call, with no yield between: the record is the thread's.
function last_error()
    lib = api()
    buf = Vector{UInt8}(undef, 256)
    while true
        full = Int(@gcsafe ccall(lib.kiv_last_error, Csize_t, (Ptr{UInt8}, Csize_t), buf,
            length(buf)))
        if full < length(buf)
            line = String(resize!(buf, full))
            return startswith(line, "ERROR: ") ? line[8:end] : line
        end
        resize!(buf, full + 1)  # cut to fit: ask again with room for the whole line
    end
end

# The exception for a call that returned `code`: the library's words for it, else `fallback`.
# A rejected argument is an ArgumentError that names the call and the status.
function failure(call::Symbol, code::KivStatus, fallback::AbstractString=describe(code))
    words = last_error()
    isempty(words) && (words = fallback)
    code == KIV_INVALID_ARGUMENT &&
        return ArgumentError("$words ($call returned KIV_INVALID_ARGUMENT)")
    return KivError(call, code, words)
end

# --- The library ------------------------------------------------------------------------------

const LIBRARY_ENV = "KIV_CLIENT_LIB"
const LIBRARY_FILE = "libkiv_client.so"

"""
    SUPPORTED_LIBRARY

The library versions this package works with, as a range of `VersionNumber`s: from the first
release with `kiv_link_url` (0.3) up to but not including 0.4.
The first call throws when the library in use is outside it.
"""
const SUPPORTED_LIBRARY = (v"0.3.0", v"0.4.0")

# The exported calls this package makes, looked up once when the library is opened.
const WRAPPED = (:kiv_version, :kiv_default_client, :kiv_client_new, :kiv_client_free,
    :kiv_client_connect_timeout, :kiv_client_disconnect, :kiv_client_start_consumer,
    :kiv_client_stop_consumer, :kiv_client_is_connected, :kiv_client_is_host_connected,
    :kiv_client_status_str, :kiv_client_set_max_reconnect_duration, :kiv_client_send_message,
    :kiv_client_subscribe, :kiv_client_unsubscribe, :kiv_client_register_method_ring,
    :kiv_client_unregister_method_ring, :kiv_client_fetch_string, :kiv_client_fetch_bytes,
    :kiv_bytes_free, :kiv_client_event_fd, :kiv_client_get_stats, :kiv_get_stats,
    :kiv_client_ring_stats, :kiv_client_link_error, :kiv_client_link_url, :kiv_client_set_tls,
    :kiv_set_log_handler, :kiv_client_watch_ring, :kiv_client_take_ready, :kiv_last_error,
    :kiv_client_set_send_buffer, :kiv_client_flush, :kiv_client_fetch_batch)

# The exported calls this package leaves alone, and why.
#
# kiv_fetch_vector writes the message into a new Vector{UInt8} and reports no status: in a wait
# made of one-look calls a missing ring or an unroutable request would pass for "no message
# yet". fetch_vector() reads through kiv_fetch_bytes instead, so the package depends on no
# layout of the runtime's arrays.
const HANDLE_FORM = "the package calls its handle form, on kiv_default_client() for the default client"
const UNWRAPPED = (
    kiv_connect = "waits up to 60 s in the call; connect() waits in the event loop instead",
    kiv_client_connect = "waits up to 60 s in the call; connect() waits in the event loop instead",
    kiv_fetch_vector = "reports no status; fetch_vector() reads through kiv_fetch_bytes",
    kiv_client_fetch_vector = "reports no status; fetch_vector() reads through kiv_fetch_bytes",
    kiv_send_messages = "publish() sends one message a call; batches come to the package later",
    kiv_client_send_messages = "publish() sends one message a call; batches come to the package later",
    kiv_set_fetch_spin = "the package waits in the event loop, where a spin would hold its thread",
    kiv_client_set_fetch_spin = "the package waits in the event loop, where a spin would hold its thread",
    kiv_disconnect = HANDLE_FORM,
    kiv_start_consumer = HANDLE_FORM,
    kiv_stop_consumer = HANDLE_FORM,
    kiv_is_connected = HANDLE_FORM,
    kiv_is_host_connected = HANDLE_FORM,
    kiv_status_str = HANDLE_FORM,
    kiv_set_max_reconnect_duration = HANDLE_FORM,
    kiv_send_message = HANDLE_FORM,
    kiv_subscribe = HANDLE_FORM,
    kiv_unsubscribe = HANDLE_FORM,
    kiv_register_method_ring = HANDLE_FORM,
    kiv_unregister_method_ring = HANDLE_FORM,
    kiv_fetch_string = HANDLE_FORM,
    kiv_fetch_bytes = HANDLE_FORM,
    kiv_event_fd = HANDLE_FORM,
    kiv_ring_stats = HANDLE_FORM,
    kiv_link_error = HANDLE_FORM,
    kiv_link_url = HANDLE_FORM,
    kiv_set_tls = HANDLE_FORM,
    kiv_connect_timeout = HANDLE_FORM,
    kiv_watch_ring = HANDLE_FORM,
    kiv_take_ready = HANDLE_FORM,
    kiv_unwatch_ring = "a ring stays watched until it is removed; the package then forgets its token",
    kiv_client_unwatch_ring = "a ring stays watched until it is removed; the package then forgets its token",
    kiv_set_send_buffer = HANDLE_FORM,
    kiv_flush = HANDLE_FORM,
    kiv_fetch_batch = HANDLE_FORM,
)

# The opened library and the address of each call. Fields are written once, under OPEN_LOCK,
# before `handle` is published with release order; a reader that sees a handle (acquire) sees
# every address.
mutable struct Library
    @atomic handle::Ptr{Cvoid}
    path::String
    version::VersionNumber
    kiv_version::Ptr{Cvoid}
    kiv_default_client::Ptr{Cvoid}
    kiv_client_new::Ptr{Cvoid}
    kiv_client_free::Ptr{Cvoid}
    kiv_client_connect_timeout::Ptr{Cvoid}
    kiv_client_disconnect::Ptr{Cvoid}
    kiv_client_start_consumer::Ptr{Cvoid}
    kiv_client_stop_consumer::Ptr{Cvoid}
    kiv_client_is_connected::Ptr{Cvoid}
    kiv_client_is_host_connected::Ptr{Cvoid}
    kiv_client_status_str::Ptr{Cvoid}
    kiv_client_set_max_reconnect_duration::Ptr{Cvoid}
    kiv_client_send_message::Ptr{Cvoid}
    kiv_client_subscribe::Ptr{Cvoid}
    kiv_client_unsubscribe::Ptr{Cvoid}
    kiv_client_register_method_ring::Ptr{Cvoid}
    kiv_client_unregister_method_ring::Ptr{Cvoid}
    kiv_client_fetch_string::Ptr{Cvoid}
    kiv_client_fetch_bytes::Ptr{Cvoid}
    kiv_bytes_free::Ptr{Cvoid}
    kiv_client_event_fd::Ptr{Cvoid}
    kiv_client_get_stats::Ptr{Cvoid}
    kiv_get_stats::Ptr{Cvoid}
    kiv_client_ring_stats::Ptr{Cvoid}
    kiv_client_link_error::Ptr{Cvoid}
    kiv_client_link_url::Ptr{Cvoid}
    kiv_client_set_tls::Ptr{Cvoid}
    kiv_set_log_handler::Ptr{Cvoid}
    kiv_client_watch_ring::Ptr{Cvoid}
    kiv_client_take_ready::Ptr{Cvoid}
    kiv_last_error::Ptr{Cvoid}
    kiv_client_set_send_buffer::Ptr{Cvoid}
    kiv_client_flush::Ptr{Cvoid}
    kiv_client_fetch_batch::Ptr{Cvoid}
    Library() = new(C_NULL, "", v"0", ntuple(_ -> C_NULL, length(WRAPPED))...)
end

const LIB = Library()
# Opens the library once, and guards the default Client and the log route. Never taken with
# a client's lock held: the library is open before any client, so before any wait.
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
Throws when it cannot be opened, when its version is not one the package supports, or when
another library is already in use (it cannot be swapped under live clients).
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
# can still point at it after `using KivClient`. Tasks that come here at once wait on OPEN_LOCK
# and find the library open.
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
    # The version first: a library too old for the package also lacks some of its calls, and
    # its version says so more plainly than a missing symbol.
    version = library_version(handle, path)
    low, high = SUPPORTED_LIBRARY
    if !(low <= version < high)
        Libdl.dlclose(handle)
        error("KivClient: the library '", path, "' is version ", version, "; this package ",
            "supports ", low, " up to but not including ", high)
    end
    for name in WRAPPED
        address = Libdl.dlsym(handle, name; throw_error=false)
        if address === nothing
            Libdl.dlclose(handle)
            error("KivClient: the library '", path, "' (", version, ") has no ", name)
        end
        setfield!(LIB, name, address)
    end
    LIB.path = path
    LIB.version = version
    @atomic :release LIB.handle = handle
    get(ENV, "KIV_CLIENT_LOG", "") == "stderr" || route_lines(:logging)
    return nothing
end

function library_version(handle::Ptr{Cvoid}, path::String)
    address = Libdl.dlsym(handle, :kiv_version; throw_error=false)
    if address === nothing
        Libdl.dlclose(handle)
        error("KivClient: '", path, "' has no kiv_version: it is not libkiv_client")
    end
    LIB.kiv_version = address
    text = unsafe_string(@gcsafe ccall(LIB.kiv_version, Cstring, ()))
    v = tryparse(VersionNumber, text)
    if v === nothing
        Libdl.dlclose(handle)
        error("KivClient: the library '", path, "' gives its version as ", repr(text))
    end
    return v
end

# --- The library's lines ----------------------------------------------------------------------
#
# The library hands each "ERROR: " line to a host function, on whichever thread produced it:
# often its own consumer thread, possibly with its locks held. The function here is a
# @cfunction, so on that thread it runs as an adopted thread (1.9 and later), and may wait there
# for a collection in progress. That is safe only because no Julia thread ever waits for a
# library lock in a GC-unsafe state: every call the package makes is GC-safe, but
# raw_fetch_string's. The function does as little as it can: it copies the line into a String,
# queues it under a spin lock (which yields to no task and passes GC safepoints while it spins)
# and signals an AsyncCondition with uv_async_send, which libuv allows from any thread. A task
# of the event loop takes the lines from the queue and logs each with @warn. The queue is
# bounded: lines beyond LOG_QUEUE_LIMIT while the task is behind are counted, and the count is
# logged in their place.

const LOG_QUEUE_LIMIT = 1000

mutable struct LogRoute
    spin::Threads.SpinLock   # guards lines and left_out; held for a push or a swap only
    lines::Vector{String}
    left_out::Int
    signal::Union{Base.AsyncCondition,Nothing}   # under OPEN_LOCK
    task::Union{Task,Nothing}                    # under OPEN_LOCK
end

const LOG = LogRoute(Threads.SpinLock(), String[], 0, nothing, nothing)

function take_line(line::Ptr{UInt8}, len::Csize_t, signal::Ptr{Cvoid})::Cvoid
    try
        text = unsafe_string(line, len)
        lock(LOG.spin)
        try
            if length(LOG.lines) < LOG_QUEUE_LIMIT
                push!(LOG.lines, text)
            else
                LOG.left_out += 1
            end
        finally
            unlock(LOG.spin)
        end
        ccall(:uv_async_send, Cint, (Ptr{Cvoid},), signal)
    catch
        # Nothing may leave a @cfunction: a line that cannot be queued is lost.
    end
    return nothing
end

function log_lines(signal::Base.AsyncCondition)
    spare = String[]
    while true
        try
            wait(signal)
        catch err
            if err isa InterruptException  # meant for a task that waits, not for this one
                pass_interrupt()
                continue
            end
            return                                  # closed: the route changed
        end
        lock(LOG.spin)
        lines, LOG.lines, spare = LOG.lines, spare, LOG.lines
        left_out, LOG.left_out = LOG.left_out, 0
        unlock(LOG.spin)
        for line in lines
            @warn chomp(line) _module = KivClient _group = :library
        end
        empty!(lines)
        left_out > 0 && @warn "$left_out more library lines left out" _module = KivClient
    end
end

"""
    route_lines(to::Symbol)

Where the library's `"ERROR: "` lines go: `:logging` (the default) logs each with `@warn`, the
line as the message, from a task of the event loop; `:stderr` leaves them on standard error as
the library writes them. `ENV["KIV_CLIENT_LOG"] = "stderr"` before the first call starts with
`:stderr`.
"""
function route_lines(to::Symbol)
    to in (:logging, :stderr) || throw(ArgumentError("route_lines: :logging or :stderr, not $to"))
    lib = api()
    lock(OPEN_LOCK) do
        if to === :logging && LOG.signal === nothing
            signal = Base.AsyncCondition()
            LOG.signal = signal
            LOG.task = Threads.@spawn log_lines(signal)
            fn = @cfunction(take_line, Cvoid, (Ptr{UInt8}, Csize_t, Ptr{Cvoid}))
            @gcsafe ccall(lib.kiv_set_log_handler, Cvoid, (Ptr{Cvoid}, Ptr{Cvoid}), fn,
                signal.handle)
        elseif to === :stderr && LOG.signal !== nothing
            # Once this returns the function is not called again, so the signal can go.
            @gcsafe ccall(lib.kiv_set_log_handler, Cvoid, (Ptr{Cvoid}, Ptr{Cvoid}), C_NULL,
                C_NULL)
            close(LOG.signal)
            LOG.signal = nothing
            LOG.task = nothing
        end
    end
    return nothing
end

# At exit the runtime goes away under the library's threads: their lines go back to standard
# error first.
function __init__()
    atexit() do
        (@atomic :acquire LIB.handle) == C_NULL && return
        LOG.signal === nothing || @gcsafe ccall(LIB.kiv_set_log_handler, Cvoid,
            (Ptr{Cvoid}, Ptr{Cvoid}), C_NULL, C_NULL)
    end
end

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
    messages_unsent::UInt64
end

# Zero-filled: an older library, whose struct is shorter, leaves the fields it lacks at 0.
zero_stats() = KivStats(ntuple(_ -> UInt64(0), Val(fieldcount(KivStats)))...)

# --- Clients ----------------------------------------------------------------------------------

"""
    Client(url; timeout=60, tls=nothing, send_buffer=0, linger=0)
    Client(f, url; ...)
    Client(; send_buffer=0, linger=0)

A client of its own: one link to one broker, with its own consumer thread, rings, descriptor
and counters, apart from every other client. `Client(url)` makes one and connects it (see
[`connect`](@ref)), `Client()` makes one without connecting; `send_buffer` > 0 turns
write-behind publishing on first (see [`set_send_buffer`](@ref)); `close(client)` disconnects and
frees it (waiting up to 250 ms for its thread), and `Client(f, url)` closes it however `f(client)`
ends. A client that is never closed is freed once it is collected (from a task, since freeing
may wait). Every function of the package takes a client first; without one it acts on
[`default_client`](@ref).
"""
mutable struct Client
    @atomic handle::Ptr{Cvoid}   # C_NULL once closed
    @atomic users::Int           # library calls in progress on the handle
    owned::Bool            # false for the library's default client, which is never freed
    idle::Threads.Condition  # notified when the last call ends on a closed client
    @atomic source::Any      # its Source (see Waiting), made at its first wait
    function Client(handle::Ptr{Cvoid}, owned::Bool)
        c = new(handle, 0, owned, Threads.Condition(), nothing)
        owned && finalizer(c) do c
            h = @atomicswap c.handle = C_NULL
            # Freeing waits for the client's thread, which a finalizer must not do.
            h == C_NULL || Threads.@spawn free_handle(h)
        end
        return c
    end
end

function Client(; send_buffer::Integer=0, linger::Real=0)
    lib = api()
    h = @gcsafe ccall(lib.kiv_client_new, Ptr{Cvoid}, ())
    h == C_NULL && throw(KivError(:kiv_client_new, KIV_LIB_ERROR, "the client could not be made"))
    c = Client(h, true)
    if send_buffer != 0
        try
            set_send_buffer(c, send_buffer; linger=linger)
        catch
            close(c)
            rethrow()
        end
    end
    return c
end

function Client(url::AbstractString; timeout::Real=60, tls=nothing, send_buffer::Integer=0,
                linger::Real=0)
    c = Client(; send_buffer=send_buffer, linger=linger)
    try
        connect(c, url; timeout=timeout, tls=tls)
    catch
        close(c)
        rethrow()
    end
    return c
end

function Client(f::Function, url::AbstractString; timeout::Real=60, tls=nothing,
                send_buffer::Integer=0, linger::Real=0)
    c = Client(url; timeout=timeout, tls=tls, send_buffer=send_buffer, linger=linger)
    try
        return f(c)
    finally
        close(c)
    end
end

# The default Client, made once under OPEN_LOCK; read without it, so the field is atomic.
mutable struct DefaultSlot
    @atomic client::Union{Client,Nothing}
end
const DEFAULT = DefaultSlot(nothing)

"""
    default_client() -> Client

The library's default client, the one the functions without a client act on. It is never freed:
`close` on it disconnects only.
"""
function default_client()
    c = @atomic :acquire DEFAULT.client
    c === nothing || return c
    lib = api()
    return lock(OPEN_LOCK) do
        d = @atomic :acquire DEFAULT.client
        d === nothing || return d
        d = Client(@gcsafe(ccall(lib.kiv_default_client, Ptr{Cvoid}, ())), false)
        @atomic :release DEFAULT.client = d
        return d
    end
end

Base.isopen(c::Client) = (@atomic c.handle) != C_NULL

# KivClient.Client(default, connected to tcp://127.0.0.1:7800), ...(reconnecting), ...(closed)
function Base.show(io::IO, c::Client)
    print(io, "KivClient.Client(", c.owned ? "" : "default, ")
    state = try
        st = status(c)
        url = st == "connected" ? link_url(c) : ""
        isempty(url) ? st : "$st to $url"
    catch err
        err isa KivError || rethrow()
        "closed"
    end
    print(io, state, ")")
end

# Runs f(handle) as one call on the client: a closed client is refused, and close waits for the
# calls in progress before it frees the handle.
@inline function with_handle(f, c::Client, call::Symbol)
    @atomic c.users += 1
    try
        h = @atomic c.handle
        h == C_NULL && throw(KivError(call, KIV_INVALID_ARGUMENT, "the client is closed"))
        return f(h)
    finally
        left = @atomic c.users -= 1
        left == 0 && (@atomic c.handle) == C_NULL && lock(() -> notify(c.idle), c.idle)
    end
end

"""
    close(client::Client)

Disconnects the client and frees it, waiting up to 250 ms (or a name lookup in progress) for its
thread; tasks waiting on it wake and raise `KIV_INVALID_ARGUMENT` ("the client is closed").
Closing again does nothing. The default client is only disconnected.
"""
function Base.close(c::Client)
    c.owned || return disconnect(c)
    h = @atomicswap c.handle = C_NULL
    h == C_NULL && return nothing
    wake_source(h)
    lock(c.idle) do
        while (@atomic c.users) > 0
            wait(c.idle)
        end
    end
    free_handle(h)
    return nothing
end

function free_handle(h::Ptr{Cvoid})
    drop_source(h)  # the descriptor's watcher first: the library closes the descriptor
    @gcsafe ccall(api().kiv_client_free, Cvoid, (Ptr{Cvoid},), h)
    return nothing
end

# --- Waiting ----------------------------------------------------------------------------------
#
# Each client's library makes one descriptor (an eventfd) readable whenever a message is filed, a
# not-routable report is stored, a ring is removed or the link comes up or goes down, and keeps a
# ready list: each ring the package watches puts its token there (once until taken) when a
# message is filed into it, a report is stored for its queue or it is removed. Each client that
# has a waiting task has a watcher task that waits on its descriptor in Julia's event loop (a
# task waits on one FDWatcher at a time, so a slow client holds up no other). Each time the
# descriptor fires, the watcher clears it, moves the client's `generation` on, takes the ready
# list and wakes only the waiters that a fetch with timeout 0 can now serve, whatever the number
# of other waiters: a listed ring with one waiter wakes it; one with more asks the library how
# many messages it holds and wakes that many (oldest first), one more when a report was stored,
# and all of them when the ring is gone. Link waiters wake at every event. A task takes the
# generation before it looks, so a change that lands between its look and its wait moves the
# generation and the wait returns at once. A ring is watched from the first time a task parks
# on it until it is removed; the package forgets the token when it removes the ring itself
# (unsubscribe, unregister, disconnect) or a look finds it gone.
#
# Every client has its own lock, over its waiters, watcher and deadlines, with a clock task of
# its own that keeps the deadlines (a heap, and a Timer for the earliest): no wait, wake or
# deadline of one client takes a lock that another client's take. REGISTRY, the one lock they
# share, guards only the table of clients' sources; it is taken when a client first waits, when
# it is freed, when an interrupt is passed on and by diagnostics().
#
# The watcher, the clock and the task that logs the library's lines catch an interrupt (Ctrl-C
# reaches the task that last ran on thread 1, often one of these) inside their loops, pass it on
# to the task that began waiting last, of any client, and go on; with no task waiting in the
# package there is no one to pass it to, and it is dropped. Any other failure ends the task, is
# logged once with @error, and wakes its waiters: the next wait starts a new one, as it does for
# a task that ended some other way.

mutable struct Node
    prev::Union{Node,Nothing}
    next::Union{Node,Nothing}
    list::Any       # the WaitList the node is in, or nothing
    waiter::Any     # its Waiter
    Node() = new(nothing, nothing, nothing, nothing)
end

mutable struct WaitList
    head::Union{Node,Nothing}
    tail::Union{Node,Nothing}
    count::Int
    WaitList() = new(nothing, nothing, 0)
end

function push_node!(l::WaitList, n::Node)
    n.list = l
    n.prev = l.tail
    n.next = nothing
    l.tail === nothing ? (l.head = n) : (l.tail.next = n)
    l.tail = n
    l.count += 1
    return l
end

function unlink!(n::Node)
    l = n.list
    l === nothing && return nothing
    l = l::WaitList
    n.prev === nothing ? (l.head = n.next) : (n.prev.next = n.next)
    n.next === nothing ? (l.tail = n.prev) : (n.next.prev = n.prev)
    n.prev = n.next = nothing
    n.list = nothing
    l.count -= 1
    return nothing
end

const RingKey = Tuple{String,String}   # (queue, method or "")

mutable struct Waiter
    cond::Threads.Condition     # on its Source's lock
    source::Any                 # its Source
    ring::Union{RingKey,Nothing}  # nothing: waits for the link
    bykey::Node                 # in the list of its ring, or of the link
    bysource::Node              # in its Source's `all`
    order::UInt64                     # when it parked, of all waiters of every client
    deadline::UInt64
    heapindex::Int                    # place in its Source's deadlines, 0 when not there
    woken::Bool
    interrupted::Bool
end

# One client's descriptor, its watcher, its waiters and its clock. Every field under `lock`.
mutable struct Source
    lock::ReentrantLock
    handle::Ptr{Cvoid}
    fd::Cint
    dropped::Bool                     # the client is being freed: no watcher or clock starts
    watcher::Union{Task,Nothing}
    fdwatcher::Union{FDWatcher,Nothing}
    generation::UInt64
    marks::UInt64                     # marks_stored as the watcher last saw it
    disconnects::UInt64               # disconnect() calls, to end a connect wait
    wakes::Int                        # waiters woken, for diagnostics()
    calls::Int                        # library calls of its waits: looks and the watcher's
    stats::Base.RefValue{KivStats}
    held::Base.RefValue{UInt64}
    rings::Dict{RingKey,WaitList}    # waiters of each ring
    tokens::Dict{RingKey,UInt64}     # the watched rings' tokens
    keys::Dict{UInt64,RingKey}       # and back
    next_token::UInt64
    ready::Vector{UInt64}            # what the watcher takes off the ready list
    link::WaitList              # waiters for a change of the link
    all::WaitList               # every waiter of the client, the latest last
    deadlines::Vector{Waiter}   # a binary heap on deadline
    clock::Union{Task,Nothing}
    clock_cond::Threads.Condition    # the clock waits here while no deadline is set
    armed::UInt64                     # deadline of the clock's timer, typemax if none
    timer::Union{Timer,Nothing}       # the clock's timer, closed to wake it early
end

function Source(h::Ptr{Cvoid}, fd::Cint)
    l = ReentrantLock()
    return Source(l, h, fd, false, nothing, nothing, 0, 0, 0, 0, 0, Ref(zero_stats()), Ref{UInt64}(0),
        Dict{RingKey,WaitList}(), Dict{RingKey,UInt64}(), Dict{UInt64,RingKey}(), 0,
        Vector{UInt64}(undef, 64), WaitList(), WaitList(), Waiter[], nothing,
        Threads.Condition(l), typemax(UInt64), nothing)
end

function Waiter(s::Source, ring)
    w = Waiter(Threads.Condition(s.lock), s, ring, Node(), Node(), 0, typemax(UInt64), 0, false,
        false)
    w.bykey.waiter = w
    w.bysource.waiter = w
    return w
end

const REGISTRY = ReentrantLock()
const SOURCES = Dict{Ptr{Cvoid},Source}()   # under REGISTRY
const PARKED = Threads.Atomic{UInt64}(0)    # parks so far, the order of waiters for an interrupt
const FORMER_WAKES = Threads.Atomic{Int}(0) # wakes of the clients already freed
const FORMER_CALLS = Threads.Atomic{Int}(0) # and their waits' library calls

# The heap of a source's deadlines, with each waiter's place kept in it for an O(log n) removal.
function heap_swap!(h::Vector{Waiter}, i::Int, j::Int)
    h[i], h[j] = h[j], h[i]
    h[i].heapindex = i
    h[j].heapindex = j
    return nothing
end

function heap_up!(h::Vector{Waiter}, i::Int)
    while i > 1
        p = i >> 1
        h[p].deadline <= h[i].deadline && break
        heap_swap!(h, i, p)
        i = p
    end
end

function heap_down!(h::Vector{Waiter}, i::Int)
    n = length(h)
    while true
        l = 2i
        l > n && break
        c = (l + 1 <= n && h[l + 1].deadline < h[l].deadline) ? l + 1 : l
        h[i].deadline <= h[c].deadline && break
        heap_swap!(h, i, c)
        i = c
    end
end

function heap_push!(h::Vector{Waiter}, w::Waiter)
    push!(h, w)
    w.heapindex = length(h)
    heap_up!(h, length(h))
end

function heap_remove!(h::Vector{Waiter}, w::Waiter)
    i = w.heapindex
    i == 0 && return nothing
    last = length(h)
    i == last || heap_swap!(h, i, last)
    pop!(h)
    w.heapindex = 0
    if i <= length(h)
        heap_up!(h, i)
        heap_down!(h, i)
    end
    return nothing
end

# Wakes one waiter (its source's lock held): it leaves every list, so it is woken once a round.
function wake!(w::Waiter)
    w.woken && return nothing
    s = w.source::Source
    w.woken = true
    unlink!(w.bykey)
    unlink!(w.bysource)
    heap_remove!(s.deadlines, w)
    s.wakes += 1
    notify(w.cond)
    return nothing
end

function wake_list!(l::WaitList, n::Integer=typemax(Int))
    while n > 0 && l.head !== nothing
        wake!(l.head.waiter::Waiter)
        n -= 1
    end
end

# Runs f with Ctrl-C held back until it returns (a source's lock held; f never yields, since the
# hold is the thread's, not the task's). An interrupt raised half-way through would leave a
# waiter marked woken but never notified, or the descriptor cleared and what it said never
# served; held back, it is raised once the lists are whole, where the watcher or the clock
# passes it on.
whole(f) = Base.disable_sigint(f)

# Every waiter of the source, and a new generation (its lock held).
function wake_all!(s::Source)
    whole() do
        s.generation += 1
        while s.all.head !== nothing
            wake!(s.all.head.waiter::Waiter)
        end
    end
end

# The source of a client, made at its first wait; kept in the Client, so that later waits take
# no lock but the client's own.
function source(c::Client, h::Ptr{Cvoid})
    s = @atomic :acquire c.source
    s === nothing || return s::Source
    return lock(REGISTRY) do
        s = get(SOURCES, h, nothing)
        if s === nothing
            fd = @gcsafe ccall(api().kiv_client_event_fd, Cint, (Ptr{Cvoid},), h)
            fd >= 0 || throw(KivError(:kiv_client_event_fd, KIV_LIB_ERROR,
                "the library could not make its event descriptor"))
            s = Source(h, fd)
            SOURCES[h] = s
        end
        @atomic :release c.source = s
        return s
    end
end

source(c::Client) = with_handle(h -> source(c, h), c, :kiv_client_event_fd)

# The client's source if it has one, without making it.
function source_of(c::Client)
    s = @atomic :acquire c.source
    return s === nothing ? nothing : s::Source
end

function wake_source(h::Ptr{Cvoid})
    s = lock(() -> get(SOURCES, h, nothing), REGISTRY)
    s === nothing || lock(() -> wake_all!(s), s.lock)
    return nothing
end

# Before a client is freed: its watcher and clock stop and its descriptor is no longer polled.
function drop_source(h::Ptr{Cvoid})
    s = lock(() -> pop!(SOURCES, h, nothing), REGISTRY)
    s === nothing && return nothing
    lock(s.lock) do
        s.dropped = true
        stop_watcher!(s)
        wake_all!(s)
        stop_clock!(s)
        Threads.atomic_add!(FORMER_WAKES, s.wakes)
        Threads.atomic_add!(FORMER_CALLS, s.calls)
        s.wakes = s.calls = 0
    end
    return nothing
end

function stop_watcher!(s::Source)
    fdw = s.fdwatcher
    s.fdwatcher = nothing
    s.watcher = nothing
    fdw === nothing || close(fdw)
    return nothing
end

# Starts the source's watcher unless one runs (its lock held). A source that has been dropped
# gets none: its client is being freed, and its descriptor may already be closed and its number
# given to another file. A watcher that ended without clearing its place (an exception that
# reached it outside its loop's handler) is replaced.
function ensure_watcher!(s::Source)
    s.dropped && return nothing
    running = s.watcher
    if running !== nothing
        istaskdone(running) || return nothing
        stop_watcher!(s)
    end
    fdw = FDWatcher(Base.RawFD(s.fd), true, false)
    s.fdwatcher = fdw
    s.watcher = spawn_quick(() -> watch(s, fdw))
    return nothing
end

# The watchers and clocks run on the interactive threads where Julia has some: their steps are
# short, and the event loop that reports the descriptor and the timers runs there (on 1.10 the
# first thread, an interactive one with `-t N,1`), so a step starts without waking a worker.
spawn_quick(f) = Threads.nthreads(:interactive) > 0 ? Threads.@spawn(:interactive, f()) :
    Threads.@spawn(f())

function ensure_clock!(s::Source)
    s.dropped && return nothing
    c = s.clock
    (c === nothing || istaskdone(c)) && (s.clock = spawn_quick(() -> run_clock(s)))
    return nothing
end

function stop_clock!(s::Source)
    s.clock = nothing
    timer = s.timer
    s.timer = nothing
    s.armed = typemax(UInt64)
    timer === nothing ? notify(s.clock_cond) : close(timer)
    return nothing
end

# An interrupt that reached a task of the package goes to the task that began waiting last.
function pass_interrupt()
    sources = lock(() -> collect(values(SOURCES)), REGISTRY)
    latest = nothing
    for s in sources
        lock(s.lock) do
            n = s.all.tail
            n === nothing && return nothing
            w = n.waiter::Waiter
            (latest === nothing || w.order > latest.order) && (latest = w)
        end
    end
    latest === nothing && return nothing
    w = latest::Waiter
    lock((w.source::Source).lock) do
        w.woken && return nothing  # it has left since
        whole() do
            w.interrupted = true
            wake!(w)
        end
    end
    return nothing
end

# Has this watcher been replaced or stopped (its source's lock held)?
current(s::Source, fdw::FDWatcher) = s.fdwatcher === fdw && !s.dropped

function watch(s::Source, fdw::FDWatcher)
    counter = Ref{UInt64}(0)
    first = true
    while true
        try
            gone = lock(s.lock) do
                # The descriptor is read only while the source is current, under the lock
                # that drop_source takes before the library closes it: once the client is
                # freed its number may belong to another file. Clear first, then look:
                # whatever is filed after the read makes the descriptor readable again. It
                # does not block: an empty one answers EAGAIN, when the event loop reported
                # readiness that an earlier read had already taken, and there is nothing to
                # scan (but at the start, when an earlier watcher may have read and not
                # scanned).
                current(s, fdw) || return true
                whole() do
                    got = ccall(:read, Cssize_t, (Cint, Ptr{UInt64}, Csize_t), s.fd, counter,
                        sizeof(UInt64))
                    (got > 0 || first) && scan!(s)
                    first = false
                end
                return false
            end
            gone && return nothing
            wait(fdw)  # level-triggered: returns while the descriptor stays readable
        catch err
            if err isa InterruptException
                pass_interrupt()
                continue
            end
            failed = lock(s.lock) do
                current(s, fdw) || return false
                stop_watcher!(s)
                wake_all!(s)
                return true
            end
            failed && @error "KivClient: the event watcher stopped; the next wait starts a new one" exception = (err, catch_backtrace())
            return nothing
        end
    end
end

# Wakes the waiters whose rings a look can now serve (the source's lock held).
function scan!(s::Source)
    s.generation += 1
    h = s.handle
    lib = api()
    wake_list!(s.link)
    ready = s.ready
    seen_marks = false
    moved = false
    while true
        n = Int(@gcsafe ccall(lib.kiv_client_take_ready, Csize_t,
            (Ptr{Cvoid}, Ptr{UInt64}, Csize_t), h, ready, length(ready)))
        s.calls += 1
        for i in 1:n
            key = get(s.keys, ready[i], nothing)
            key === nothing && continue  # a token the package has forgotten
            list = get(s.rings, key, nothing)
            (list === nothing || list.count == 0) && continue
            # One waiter looks whatever listed the ring (a message, a report, its removal).
            list.count == 1 && (wake_list!(list); continue)
            queue, method = key
            code = @gcsafe ccall(lib.kiv_client_ring_stats, Cint,
                (Ptr{Cvoid}, Cstring, Ptr{UInt8}, Ref{UInt64}, Ptr{UInt64}),
                h, queue, isempty(method) ? C_NULL : method, s.held, C_NULL)
            s.calls += 1
            if code != 0
                forget!(s, key)  # the ring is gone, and its watch with it
                wake_list!(list)  # each waiter raises that
                continue
            end
            wake = s.held[]
            if wake < list.count
                # A report for the queue goes to one look before any message.
                seen_marks || (seen_marks = true; moved = marks_moved!(s))
                moved && (wake += 1)
            end
            wake > 0 && wake_list!(list, wake)
        end
        n < length(ready) && break
    end
    return nothing
end

# Has a not-routable report been stored since the watcher last asked (the source's lock held)?
function marks_moved!(s::Source)
    code = @gcsafe ccall(api().kiv_client_get_stats, Cint, (Ptr{Cvoid}, Ref{KivStats}, Csize_t),
        s.handle, s.stats, sizeof(KivStats))
    s.calls += 1
    code == 0 || return true  # not known: one more look is cheap
    marks = s.stats[].marks_stored
    moved = marks != s.marks
    s.marks = marks
    return moved
end

# Watches a ring for the watcher (the source's lock held); false when there is no such ring.
function watch!(s::Source, key::RingKey)
    haskey(s.tokens, key) && return true
    token = s.next_token += 1
    queue, method = key
    code = @gcsafe ccall(api().kiv_client_watch_ring, Cint,
        (Ptr{Cvoid}, Cstring, Ptr{UInt8}, UInt64),
        s.handle, queue, isempty(method) ? C_NULL : method, token)
    s.calls += 1
    code == 0 || return false
    s.tokens[key] = token
    s.keys[token] = key
    return true
end

# Forgets a ring's token (the source's lock held): the next wait on it watches it anew. For a
# ring that is gone, whose watch ended with it, or is about to go.
function forget!(s::Source, key::RingKey)
    token = pop!(s.tokens, key, nothing)
    token === nothing || delete!(s.keys, token)
    return nothing
end

# After the package removed rings of a queue: their tokens are forgotten (the watcher would no
# longer know the removal's own listing), so their waiters are woken here, each to raise that.
function forget_rings!(c::Client, queue::String)
    s = source_of(c)
    s === nothing && return nothing
    lock(s.lock) do
        whole() do
            for key in collect(keys(s.tokens))
                key[1] == queue && forget!(s, key)
            end
            for (key, list) in s.rings
                key[1] == queue && wake_list!(list)
            end
        end
    end
    return nothing
end

function run_clock(s::Source)
    while true
        try
            tick(s) || return nothing
        catch err
            if err isa InterruptException
                pass_interrupt()
                continue
            end
            lock(s.lock) do
                s.clock === current_task() && (s.clock = nothing)
                s.timer = nothing
                s.armed = typemax(UInt64)
                while !isempty(s.deadlines)
                    wake!(s.deadlines[1])
                end
            end
            @error "KivClient: the clock of the waits stopped; the next wait starts a new one" exception = (err, catch_backtrace())
            return nothing
        end
    end
end

# One step of a source's clock: wakes the waiters whose deadline has passed, then sleeps until
# the next deadline, or until one is set while none is. False once the clock is stopped.
function tick(s::Source)
    timer = lock(s.lock) do
        s.clock === current_task() || return false
        h = s.deadlines
        now = time_ns()
        whole() do
            while !isempty(h) && h[1].deadline <= now
                wake!(h[1])
            end
        end
        if isempty(h)
            s.armed = typemax(UInt64)
            s.timer = nothing
            wait(s.clock_cond)
            return true
        end
        s.armed = h[1].deadline
        s.timer = Timer((h[1].deadline - now) / 1.0e9)
        return s.timer
    end
    timer isa Bool && return timer
    try
        wait(timer)
    catch err
        err isa EOFError || rethrow()  # closed early for an earlier deadline, or stopped
    finally
        close(timer)
    end
    return true
end

# A deadline for the source's clock (its lock held).
function set_deadline!(s::Source, w::Waiter, deadline::UInt64)
    deadline == typemax(UInt64) && return nothing
    w.deadline = deadline
    heap_push!(s.deadlines, w)
    ensure_clock!(s)
    if deadline < s.armed
        s.armed = deadline
        timer = s.timer
        s.timer = nothing
        timer === nothing ? notify(s.clock_cond) : close(timer)
    end
    return nothing
end

# Parks the task until the waiter is woken (a change, the deadline, a disconnect or close), or
# returns at once when the generation moved since `seen`, the watcher is gone or the ring is.
function park!(w::Waiter, seen::UInt64, deadline::UInt64)
    s = w.source::Source
    lock(s.lock)
    try
        watcher = s.watcher
        (s.generation != seen || watcher === nothing || istaskdone(watcher)) && return nothing
        time_ns() >= deadline && return nothing
        # A ring that holds messages already is listed at once, and the watcher, which waits
        # for this lock, then finds this waiter parked.
        ring = w.ring
        ring === nothing || watch!(s, ring) || return nothing  # gone: the next look says so
        try
            # Inside the try: an interrupt held back here is raised as the block ends, and the
            # waiter must still leave the lists it has just entered.
            whole() do
                w.woken = false
                w.interrupted = false
                w.order = Threads.atomic_add!(PARKED, UInt64(1))
                if ring === nothing
                    push_node!(s.link, w.bykey)
                else
                    push_node!(get!(WaitList, s.rings, ring), w.bykey)
                end
                push_node!(s.all, w.bysource)
                set_deadline!(s, w, deadline)
            end
            while !w.woken
                wait(w.cond)
            end
        finally
            whole() do
                unlink!(w.bykey)
                unlink!(w.bysource)
                heap_remove!(s.deadlines, w)
                if ring !== nothing
                    l = get(s.rings, ring, nothing)
                    l !== nothing && l.count == 0 && delete!(s.rings, ring)
                end
            end
        end
        w.interrupted && throw(InterruptException())
    finally
        unlock(s.lock)
    end
    return nothing
end

# Calls `look()` (which must not wait) until it returns something other than `nothing`, or the
# deadline passes (then `nothing`), parking the task between looks. One look, and no watcher,
# when the deadline has already passed.
function wait_for(look, c::Client, ring, deadline::UInt64)
    time_ns() >= deadline && return look()
    s = source(c)
    waiter = nothing
    while true
        seen = lock(s.lock) do
            ensure_watcher!(s)
            s.calls += 1  # the look below
            s.generation
        end
        value = try
            look()
        catch err
            # A ring that is gone no longer has a watch: the next wait on one of that name
            # watches it anew.
            gone = ring !== nothing && err isa KivError && err.code == KIV_LIB_ERROR
            gone && lock(() -> forget!(s, ring), s.lock)
            rethrow()
        end
        value === nothing || return value
        time_ns() >= deadline && return nothing
        waiter === nothing && (waiter = Waiter(s, ring))
        park!(waiter, seen, deadline)
    end
end

# Monotonic deadline in nanoseconds for a timeout in seconds (0 or less: now; Inf: none).
function deadline_ns(timeout::Real)
    timeout > 0 || return time_ns()
    isfinite(timeout) && timeout < 1.0e9 || return typemax(UInt64)
    return time_ns() + round(UInt64, timeout * 1.0e9)
end

"""
    diagnostics() -> NamedTuple

The package's own counts, for tests and monitoring: `waiting` (tasks parked in a wait now),
`wakes` (waiters woken since the package was loaded), `calls` (the library calls its waits
have made: each look of a waiting task, and the watchers' calls), `watchers` (the watcher
task of each client that has one) and `clocks` (the task that keeps each client's deadlines,
where one runs).
"""
function diagnostics()
    sources = lock(() -> collect(values(SOURCES)), REGISTRY)
    waiting, wakes, calls = 0, FORMER_WAKES[], FORMER_CALLS[]
    watchers, clocks = Task[], Task[]
    for s in sources
        lock(s.lock) do
            waiting += s.all.count
            wakes += s.wakes
            calls += s.calls
            s.watcher === nothing || push!(watchers, s.watcher)
            s.clock === nothing || push!(clocks, s.clock)
        end
    end
    return (waiting=waiting, wakes=wakes, calls=calls, watchers=watchers, clocks=clocks)
end

"""
    watcher(client=default_client()) -> Union{Task,Nothing}

The task that watches the client's descriptor, or `nothing` while none runs (before the first
wait, or after a failure until the next one).
"""
function watcher(c::Client=default_client())
    s = source_of(c)
    return s === nothing ? nothing : lock(() -> s.watcher, s.lock)
end

"""
    clock(client=default_client()) -> Union{Task,Nothing}

The task that keeps the deadlines of the client's waits, or `nothing` while none runs (before
the first wait with a finite timeout).
"""
function clock(c::Client=default_client())
    s = source_of(c)
    return s === nothing ? nothing : lock(() -> s.clock, s.lock)
end

# --- Helpers ----------------------------------------------------------------------------------

# A text for a `const char *`: a String checked for NUL (a pointer argument does not check).
function text(s::AbstractString)
    t = String(s)
    occursin('\0', t) && throw(ArgumentError("text contains a NUL character: $(repr(t))"))
    return t
end

optional_text(::Nothing) = C_NULL
optional_text(s::AbstractString) = text(s)

payload_bytes(p::Union{String,Vector{UInt8}}) = p
payload_bytes(p::AbstractString) = String(p)
payload_bytes(p::AbstractVector{UInt8}) = Vector{UInt8}(p)

ring_key(q::String, m) = (q, m isa String ? m : "")

# --- Connection -------------------------------------------------------------------------------

"""
    connect([client,] url; timeout=60)

Connects to the broker at `url` (`"tcp://host:port"`, or a list of up to 16 such URLs
separated by commas, tried in turn; [`link_url`](@ref) says which one linked) and waits up to
`timeout` seconds for the link, the task parked meanwhile. `tls://host:port` entries speak TLS
with the settings of [`set_tls`](@ref); `tls`, a named tuple of its keywords
(`tls=(ca_file="ca.pem",)`), sets them first. The library's first attempt at a new target
begins 1 s after the call, so a `timeout` below about a second is too short for it; calling
`connect` again for the same target before the link is up keeps that attempt where it is.
Throws an
`ArgumentError` for a URL that does not parse, with the library's words, and a
[`KivError`](@ref) `KIV_LIB_ERROR` when no link came in time, its message the library's account of why (the library keeps trying in
the background until [`disconnect`](@ref)), or when a disconnect ended the wait. An interrupt
(Ctrl-C) during the wait disconnects and is rethrown.
"""
function connect(c::Client, url::AbstractString; timeout::Real=60, tls=nothing)
    u = text(url)
    lib = api()
    tls === nothing || set_tls(c; tls...)
    # The link's event must find a watcher that already looks: the generation is taken first.
    s = source(c)
    lock(() -> ensure_watcher!(s), s.lock)
    with_handle(c, :kiv_client_connect_timeout) do h
        check(:kiv_client_connect_timeout,
            @gcsafe ccall(lib.kiv_client_connect_timeout, Cint, (Ptr{Cvoid}, Cstring, Cint), h, u, 0))
    end
    disconnects = lock(() -> s.disconnects, s.lock)
    # The call above has set the link to "connecting": "disconnected" now means that no link
    # is sought any more (a disconnect from anywhere, or a refusal the library does not retry).
    ended() = lock(() -> s.disconnects != disconnects, s.lock) || status(c) == "disconnected"
    outcome = try
        wait_for(c, nothing, deadline_ns(timeout)) do
            isconnected(c) && return :linked
            ended() && return :ended
            return nothing
        end
    catch err
        err isa InterruptException && disconnect(c)
        rethrow()
    end
    outcome === :linked && return nothing
    why = link_error(c)
    what = outcome === :ended ? "the link to $u was given up during the wait" :
        "no link to $u within $(timeout) s"
    throw(KivError(:kiv_client_connect_timeout, KIV_LIB_ERROR,
        isempty(why) ? what : what * ": " * why))
end

connect(url::AbstractString; timeout::Real=60, tls=nothing) =
    connect(default_client(), url; timeout=timeout, tls=tls)

"""
    connect(f, [client,] url; timeout=60)

Connects, calls `f()`, and disconnects however this ends, a failed connect included; returns
what `f` returns.

    KivClient.connect("tcp://127.0.0.1:7800") do
        ...
    end
"""
function connect(f::Function, c::Client, url::AbstractString; timeout::Real=60)
    try
        connect(c, url; timeout=timeout)
        return f()
    finally
        disconnect(c)
    end
end

connect(f::Function, url::AbstractString; timeout::Real=60) =
    connect(f, default_client(), url; timeout=timeout)

"""
    disconnect([client])

Stops the client's consumer thread (waiting up to about 250 ms in the library, or for a name
lookup in progress), closes the link, frees every ring with the messages it holds and bars
reconnection until the next [`connect`](@ref). Tasks waiting in a fetch wake and raise
`KIV_LIB_ERROR` (their ring is gone); a task waiting in `connect` raises too. Subscriptions stay
listed and are sent again after the next connect, but their rings must be made again with
[`subscribe`](@ref).
"""
function disconnect(c::Client=default_client())
    with_handle(c, :kiv_client_disconnect) do h
        @gcsafe ccall(api().kiv_client_disconnect, Cvoid, (Ptr{Cvoid},), h)
    end
    s = source_of(c)
    s === nothing && return nothing
    lock(s.lock) do
        s.disconnects += 1
        # Every ring went with the link, and every watch with its ring.
        empty!(s.tokens)
        empty!(s.keys)
        wake_all!(s)
    end
    return nothing
end

"""
    start_consumer([client])

Starts the consumer thread if it is not running, with the target of the last
[`connect`](@ref). Throws a [`KivError`](@ref) when the thread cannot be created.
"""
start_consumer(c::Client=default_client()) = with_handle(c, :kiv_client_start_consumer) do h
    check(:kiv_client_start_consumer,
        @gcsafe ccall(api().kiv_client_start_consumer, Cint, (Ptr{Cvoid},), h))
end

"""
    stop_consumer([client])

Stops the consumer thread if it runs (waiting up to about 250 ms in the library) and closes the
link without reporting it lost.
"""
stop_consumer(c::Client=default_client()) = with_handle(c, :kiv_client_stop_consumer) do h
    check(:kiv_client_stop_consumer,
        @gcsafe ccall(api().kiv_client_stop_consumer, Cint, (Ptr{Cvoid},), h))
end

# --- Status -----------------------------------------------------------------------------------

"""
    status([client]) -> String

The link as a phrase: `"idle"`, `"disconnected"`, `"connecting"`, `"connected (host up)"`,
`"connected (host down)"`, `"reconnecting"`, `"reconnect timed out"` or `"unknown"`.
"""
status(c::Client=default_client()) = with_handle(c, :kiv_client_status_str) do h
    unsafe_string(@gcsafe ccall(api().kiv_client_status_str, Cstring, (Ptr{Cvoid},), h))
end

"""
    isconnected([client]) -> Bool

Whether a link to the broker is up.
"""
isconnected(c::Client=default_client()) = with_handle(c, :kiv_client_is_connected) do h
    (@gcsafe ccall(api().kiv_client_is_connected, Cint, (Ptr{Cvoid},), h)) != 0
end

"""
    ishostconnected([client]) -> Bool

Whether the broker reports that the remote host it serves is connected.
"""
ishostconnected(c::Client=default_client()) = with_handle(c, :kiv_client_is_host_connected) do h
    (@gcsafe ccall(api().kiv_client_is_host_connected, Cint, (Ptr{Cvoid},), h)) != 0
end

"""
    link_error([client]) -> String

Why the link is not up, in the library's words: `"not connected"` before any attempt, `""`
while the link is up. May wait in the library for a write to the link in progress.
"""
link_error(c::Client=default_client()) = with_handle(c, :kiv_client_link_error) do h
    lib = api()
    copied_text() do buf, cap
        @gcsafe ccall(lib.kiv_client_link_error, Csize_t, (Ptr{Cvoid}, Ptr{UInt8}, Csize_t),
            h, buf, cap)
    end
end

# The settings of tls:// entries, field for field as the library lays them out.
struct KivTls
    ca_file::Ptr{UInt8}
    cert_file::Ptr{UInt8}
    key_file::Ptr{UInt8}
    server_name::Ptr{UInt8}
    verify::Cint
end

"""
    set_tls([client]; ca_file=nothing, cert_file=nothing, key_file=nothing,
            server_name=nothing, verify=true)

The settings of the `tls://` entries of later connects, copied by the library, which reads the
files at each attempt: `ca_file` the PEM bundle to verify the broker with (`nothing`: the
system's store); `cert_file` and `key_file` a client certificate for brokers that ask for one
(`key_file` `nothing`: the key is in `cert_file`); `server_name` the name to verify and send
(`nothing`: the entry's host; an IP address is checked against the certificate's addresses);
`verify=false` takes any certificate, and the library says so at each connect. Throws
An `ArgumentError` for a `key_file` without a `cert_file`.
"""
function set_tls(c::Client=default_client(); ca_file=nothing, cert_file=nothing,
        key_file=nothing, server_name=nothing, verify::Bool=true)
    texts = map(t -> t === nothing ? nothing : text(t), (ca_file, cert_file, key_file, server_name))
    at(t) = t === nothing ? Ptr{UInt8}(C_NULL) : pointer(t)
    with_handle(c, :kiv_client_set_tls) do h
        GC.@preserve texts begin
            cfg = Ref(KivTls(at(texts[1]), at(texts[2]), at(texts[3]), at(texts[4]), Cint(verify)))
            check(:kiv_client_set_tls,
                @gcsafe ccall(api().kiv_client_set_tls, Cint, (Ptr{Cvoid}, Ref{KivTls}), h, cfg))
        end
    end
end

"""
    link_url([client]) -> String

The entry of the URL list given to `connect` that the link that is up was made to, as given
(`"tcp://b:7801"`); `""` while no link is up.
"""
link_url(c::Client=default_client()) = with_handle(c, :kiv_client_link_url) do h
    lib = api()
    copied_text() do buf, cap
        @gcsafe ccall(lib.kiv_client_link_url, Csize_t, (Ptr{Cvoid}, Ptr{UInt8}, Csize_t),
            h, buf, cap)
    end
end

# A text that the library copies out as kiv_link_error does: copy_out(buf, cap) makes the call
# and returns the text's full length, so that a null buffer asks for the length alone.
function copied_text(copy_out::Function)
    len = copy_out(C_NULL, 0)
    while len > 0
        buf = Vector{UInt8}(undef, len + 1)
        full = copy_out(buf, length(buf))
        # The text may have changed between the two calls: a longer one is asked for again.
        full <= len && return String(resize!(buf, full))
        len = full
    end
    return ""
end

"""
    set_max_reconnect_duration([client,] seconds)

How long an outage of an established link may last before [`status`](@ref) reports
`"reconnect timed out"` (the attempts go on). Default 7200; 0 gives up at once.
"""
set_max_reconnect_duration(c::Client, seconds::Integer) =
    with_handle(c, :kiv_client_set_max_reconnect_duration) do h
        check(:kiv_client_set_max_reconnect_duration,
            @gcsafe(ccall(api().kiv_client_set_max_reconnect_duration, Cint, (Ptr{Cvoid}, Cint),
                h, seconds)), "the duration must be 0 s or more, not $seconds s")
    end
set_max_reconnect_duration(seconds::Integer) = set_max_reconnect_duration(default_client(), seconds)

"""
    version() -> VersionNumber

The version of the library in use.
"""
version() = VersionNumber(unsafe_string(@gcsafe ccall(api().kiv_version, Cstring, ())))

# --- Counters ---------------------------------------------------------------------------------

"""
    stats([client]) -> NamedTuple

The client's counters since it was made, as `UInt64`s: `frames_received`, `bytes_received`,
`frames_sent`, `bytes_sent`, `messages_filed`, `messages_fetched`, `messages_evicted`,
`messages_dropped`, `marks_stored`, `links_established`, `links_lost`, `connect_attempts`,
`connect_failures`, `pings_sent`, `pongs_received`, `broker_errors_left_out`, `messages_unsent`.
Each is read on its
own, so counters that move together may be a moment apart. A counter an older library does not
keep reads 0.
"""
stats(c::Client=default_client()) = with_handle(c, :kiv_client_get_stats) do h
    out = Ref(zero_stats())
    check(:kiv_client_get_stats, @gcsafe ccall(api().kiv_client_get_stats, Cint,
        (Ptr{Cvoid}, Ref{KivStats}, Csize_t), h, out, sizeof(KivStats)))
    as_named(out[])
end

"""
    process_stats() -> NamedTuple

As [`stats`](@ref), for every client of the process summed, freed ones included.
"""
function process_stats()
    out = Ref(zero_stats())
    check(:kiv_get_stats, @gcsafe ccall(api().kiv_get_stats, Cint, (Ref{KivStats}, Csize_t),
        out, sizeof(KivStats)))
    return as_named(out[])
end

as_named(s::KivStats) =
    NamedTuple{fieldnames(KivStats)}(ntuple(i -> getfield(s, i), Val(fieldcount(KivStats))))

"""
    ring_stats([client,] queue, method=nothing) -> (held=UInt64, evicted=UInt64)

How many messages the ring of `queue` (or its method ring `method`) holds now, and how many it
has pushed out unread since it was made. Throws a [`KivError`](@ref) when there is no such ring.
"""
function ring_stats(c::Client, queue::AbstractString, method::Union{AbstractString,Nothing}=nothing)
    held = Ref{UInt64}(0)
    evicted = Ref{UInt64}(0)
    q = text(queue)
    m = optional_text(method)
    code = with_handle(c, :kiv_client_ring_stats) do h
        status_of(:kiv_client_ring_stats, @gcsafe ccall(api().kiv_client_ring_stats, Cint,
            (Ptr{Cvoid}, Cstring, Ptr{UInt8}, Ref{UInt64}, Ref{UInt64}), h, q, m, held, evicted))
    end
    code == KIV_OK || throw(fetch_error(:kiv_client_ring_stats, code, q, m))
    return (held=held[], evicted=evicted[])
end
ring_stats(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing) =
    ring_stats(default_client(), queue, method)

# --- Messaging --------------------------------------------------------------------------------

"""
    send_message([client,] topic, payload; reply_to=nothing, content_type=nothing)

Publishes a request on `topic`. `payload` is a string or bytes (not empty, at most 2^28 bytes);
`content_type` defaults to `"application/json"`. Texts are limited to 255 bytes. Returns once
the whole frame is in the socket (waiting in the library up to 1 s at a time while the socket
buffer is full); a reply, if any, is fetched later. Throws an `ArgumentError` for a bad
argument and a [`KivError`](@ref) `KIV_LIB_ERROR` without a link or when the write failed (the
link is then re-established), each with the library's words.
"""
function send_message(c::Client, topic::AbstractString,
                      payload::Union{AbstractString,AbstractVector{UInt8}};
                      reply_to::Union{AbstractString,Nothing}=nothing,
                      content_type::Union{AbstractString,Nothing}=nothing)
    bytes = payload_bytes(payload)
    t = text(topic)
    r = optional_text(reply_to)
    ct = optional_text(content_type)
    return with_handle(c, :kiv_client_send_message) do h
        check(:kiv_client_send_message, @gcsafe ccall(api().kiv_client_send_message, Cint,
            (Ptr{Cvoid}, Cstring, Ptr{UInt8}, Ptr{UInt8}, Csize_t, Ptr{UInt8}),
            h, t, r, bytes, sizeof(bytes), ct))
    end
end
send_message(topic::AbstractString, payload::Union{AbstractString,AbstractVector{UInt8}};
             kw...) = send_message(default_client(), topic, payload; kw...)

"""
    set_send_buffer([client,] bytes; linger=0)

Write-behind publishing. `bytes` 0 (the default): [`send_message`](@ref) returns once its frame
is in the socket. `bytes` > 0 (at most 64 MiB): a `send_message` that finds the link up copies
its frame into the client's buffer and returns at once; the buffer is written when a frame would
not fit, `linger` seconds after its first frame came in (0: as soon as the client's consumer
thread can), by [`flush`](@ref), and before a subscribe, unsubscribe, disconnect or close, so the
broker sees every frame in the order of the calls. Without a link a `send_message` still throws
and buffers nothing. Frames still buffered when the link is lost are dropped, counted in
`stats().messages_unsent` and reported in one line of the library. Changing the size writes
what is buffered first. Throws an `ArgumentError` for a size out of bounds or a negative
`linger`, with the library's words.
"""
function set_send_buffer(c::Client, bytes::Integer; linger::Real=0)
    bytes >= 0 || throw(ArgumentError("the send buffer's size must be 0 or more, not $bytes"))
    us = linger * 1.0e6
    (isfinite(us) && abs(us) <= typemax(Cint)) ||
        throw(ArgumentError("linger must be within 0 and $(typemax(Cint) ÷ 10^6) s, not $linger"))
    size = bytes > typemax(Csize_t) ? typemax(Csize_t) : Csize_t(bytes)
    with_handle(c, :kiv_client_set_send_buffer) do h
        check(:kiv_client_set_send_buffer, @gcsafe ccall(api().kiv_client_set_send_buffer, Cint,
            (Ptr{Cvoid}, Csize_t, Cint), h, size, round(Cint, us)))
    end
end
set_send_buffer(bytes::Integer; linger::Real=0) =
    set_send_buffer(default_client(), bytes; linger=linger)

"""
    flush(client; timeout=Inf) -> Bool

Waits up to `timeout` seconds (0: one look, which also has the consumer thread write at once)
for every frame that write-behind publishing has buffered so far to be written whole to the
socket: `true` once written (or when nothing was buffered), `false` when the time ran out first
(the frames stay buffered). It waits in the library 10 ms at a time, GC-safe, and lets the
thread's other tasks run between. Throws a [`KivError`](@ref) `KIV_LIB_ERROR` when buffered
messages were lost since the previous `flush` (or since the client was made), or no link is up
while frames are buffered.
"""
function Base.flush(c::Client; timeout::Real=Inf)
    deadline = deadline_ns(timeout)
    while true
        now = time_ns()
        slice = deadline <= now ? 0 : Cint(min(10, cld(deadline - now, 1_000_000)))
        code = with_handle(c, :kiv_client_flush) do h
            code = status_of(:kiv_client_flush, @gcsafe ccall(api().kiv_client_flush, Cint,
                (Ptr{Cvoid}, Cint), h, slice))
            code in (KIV_OK, KIV_NO_DATA) || throw(failure(:kiv_client_flush, code))
            code
        end
        code == KIV_OK && return true
        time_ns() >= deadline && return false
        yield()
    end
end

"""
    subscribe([client,] queue)

Subscribes to `queue`: makes its ring and tells the broker now if linked (waiting in the library
up to 1 s at a time on a full socket buffer), and again after every reconnect. At most 256
queues.
"""
subscribe(c::Client, queue::AbstractString) = with_handle(c, :kiv_client_subscribe) do h
    check(:kiv_client_subscribe,
        @gcsafe ccall(api().kiv_client_subscribe, Cint, (Ptr{Cvoid}, Cstring), h, text(queue)))
end
subscribe(queue::AbstractString) = subscribe(default_client(), queue)

"""
    unsubscribe([client,] queue)

Ends a subscription and drops its ring with any unread messages (waiting in the library as
`subscribe` does); an iterator of [`messages`](@ref) on the queue ends.
"""
function unsubscribe(c::Client, queue::AbstractString)
    q = text(queue)
    with_handle(c, :kiv_client_unsubscribe) do h
        check(:kiv_client_unsubscribe,
            @gcsafe ccall(api().kiv_client_unsubscribe, Cint, (Ptr{Cvoid}, Cstring), h, q))
    end
    forget_rings!(c, q)
end
unsubscribe(queue::AbstractString) = unsubscribe(default_client(), queue)

"""
    register_method_ring([client,] queue, method)

Makes the ring that receives replies on `queue` whose correlation id is `method`. Registering
again keeps the ring and its messages.
"""
register_method_ring(c::Client, queue::AbstractString, method::AbstractString) =
    with_handle(c, :kiv_client_register_method_ring) do h
        check(:kiv_client_register_method_ring, @gcsafe ccall(
            api().kiv_client_register_method_ring, Cint, (Ptr{Cvoid}, Cstring, Cstring),
            h, text(queue), text(method)))
    end
register_method_ring(queue::AbstractString, method::AbstractString) =
    register_method_ring(default_client(), queue, method)

"""
    unregister_method_ring([client,] queue, method)

Drops that ring with any unread messages.
"""
function unregister_method_ring(c::Client, queue::AbstractString, method::AbstractString)
    q = text(queue)
    with_handle(c, :kiv_client_unregister_method_ring) do h
        check(:kiv_client_unregister_method_ring, @gcsafe ccall(
            api().kiv_client_unregister_method_ring, Cint, (Ptr{Cvoid}, Cstring, Cstring),
            h, q, text(method)))
    end
    forget_rings!(c, q)
end
unregister_method_ring(queue::AbstractString, method::AbstractString) =
    unregister_method_ring(default_client(), queue, method)

# --- Fetching ---------------------------------------------------------------------------------

# One look at a ring through kiv_client_fetch_bytes: the block the library hands over (pointer,
# length), `nothing` when there is none, or the failure thrown.
function take_block(c::Client, q::String, m)
    data = Ref{Ptr{Cvoid}}(C_NULL)
    len = Ref{Csize_t}(0)
    code = with_handle(c, :kiv_client_fetch_bytes) do h
        code = status_of(:kiv_client_fetch_bytes, @gcsafe ccall(api().kiv_client_fetch_bytes,
            Cint, (Ptr{Cvoid}, Cstring, Ptr{UInt8}, Cint, Ref{Ptr{Cvoid}}, Ref{Csize_t}),
            h, q, m, 0, data, len))
        code in (KIV_OK, KIV_NO_DATA) || throw(fetch_error(:kiv_client_fetch_bytes, code, q, m))
        code
    end
    return code == KIV_OK ? (data[], len[]) : nothing
end

free_block(data::Ptr{Cvoid}) = @gcsafe ccall(api().kiv_bytes_free, Cvoid, (Ptr{Cvoid},), data)

# The next block of the queue (or its method ring) as (data, len), or nothing once timeout
# seconds have passed; the caller gives the block back with free_block.
function wait_block(c::Client, queue::AbstractString, method, timeout::Real)
    q = text(queue)
    m = optional_text(method)
    return wait_for(() -> take_block(c, q, m), c, ring_key(q, m), deadline_ns(timeout))
end

# The block copied once into what `as` makes of it (String or Vector{UInt8}), given back at once.
function copy_block(block, ::Type{T}) where {T}
    block === nothing && return nothing
    data, len = block
    try
        if T === String
            return unsafe_string(Ptr{UInt8}(data), len)
        else
            bytes = Vector{UInt8}(undef, len)
            GC.@preserve bytes unsafe_copyto!(pointer(bytes), Ptr{UInt8}(data), len)
            return bytes
        end
    finally
        free_block(data)
    end
end

"""
    fetch_string([client,] queue, method=nothing; timeout=1.0) -> Union{String,Nothing}

The next message of `queue`, or of its method ring `method`, as a `String` (any bytes; an empty
message is `""`), waiting up to `timeout` seconds (0: one look; `Inf`: no limit). `nothing`
when nothing arrived in time. Throws a [`KivError`](@ref): `KIV_NOT_ROUTABLE` when the broker
could not route a request to the queue (reported once), `KIV_LIB_ERROR` when no such ring is
registered (also when [`disconnect`](@ref) removes it during the wait), `KIV_INVALID_ARGUMENT`
for a closed client; an `ArgumentError` for an empty queue name.

The task is parked while it waits (see the module's documentation): other tasks run, the
garbage collector proceeds and Ctrl-C interrupts the wait. The message is read through
`kiv_fetch_bytes` and copied once into the String.
"""
fetch_string(c::Client, queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
             timeout::Real=1.0) = copy_block(wait_block(c, queue, method, timeout), String)
fetch_string(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
             timeout::Real=1.0) = fetch_string(default_client(), queue, method; timeout=timeout)

"""
    fetch_bytes([client,] queue, method=nothing; timeout=1.0) -> Union{Vector{UInt8},Nothing}

As [`fetch_string`](@ref), but the message comes as a `Vector{UInt8}` of its own (an empty
message is an empty vector); `nothing` when nothing arrived in time, and the same errors.

The library's block is copied once into the vector and released at once. Wrapping the block
itself would save that copy but is not sound here: the block is released with
`kiv_bytes_free`, not `free`, so it cannot be handed over with `own=true`; and with a finalizer
that releases it instead, the collector, which does not see the block's size, would let many
large blocks pile up. For reading without a copy, use the form that lends the block to a
function.
"""
fetch_bytes(c::Client, queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
            timeout::Real=1.0) = copy_block(wait_block(c, queue, method, timeout), Vector{UInt8})
fetch_bytes(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
            timeout::Real=1.0) = fetch_bytes(default_client(), queue, method; timeout=timeout)

"""
    fetch_bytes(f, [client,] queue, method=nothing; timeout=1.0)

Waits as [`fetch_bytes`](@ref), then calls `f(bytes)` with a `Vector{UInt8}` that views the
library's block without copying it, releases the block however `f` ends and returns what `f`
returns; `nothing`, without calling `f`, when nothing arrived in time. `bytes` is valid only
while `f` runs: keep a `copy` of whatever must outlive it.
"""
function fetch_bytes(f::Function, c::Client, queue::AbstractString,
                     method::Union{AbstractString,Nothing}=nothing; timeout::Real=1.0)
    block = wait_block(c, queue, method, timeout)
    block === nothing && return nothing
    data, len = block
    try
        return f(unsafe_wrap(Array, Ptr{UInt8}(data), len; own=false))
    finally
        free_block(data)
    end
end
fetch_bytes(f::Function, queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
            timeout::Real=1.0) = fetch_bytes(f, default_client(), queue, method; timeout=timeout)

"""
    fetch_vector([client,] queue, method=nothing; timeout=1.0) -> Union{Vector{UInt8},Nothing}

The same as [`fetch_bytes`](@ref): an empty message is an empty vector, and a missing ring or
an unroutable request is raised, not taken for a timeout.
"""
fetch_vector(c::Client, queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
             timeout::Real=1.0) = fetch_bytes(c, queue, method; timeout=timeout)
fetch_vector(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
             timeout::Real=1.0) = fetch_bytes(default_client(), queue, method; timeout=timeout)

# One message of a batch, as the library lays it out.
struct KivSlice
    data::Ptr{Cvoid}
    len::Csize_t
end

"""
    fetch_batch([client,] queue, method=nothing; max=256, timeout=1.0) -> Vector{Vector{UInt8}}

Waits as [`fetch_bytes`](@ref) for the first message, then takes what else the ring holds
without waiting, up to `max` messages in all, in their order, in one call of the library: each
message a vector of its own (an empty message an empty vector). An empty vector when nothing
arrived in time. Throws as `fetch_bytes`, and an `ArgumentError` for a `max` below 1.
"""
function fetch_batch(c::Client, queue::AbstractString, method::Union{AbstractString,Nothing}=nothing;
                     max::Integer=256, timeout::Real=1.0)
    max >= 1 || throw(ArgumentError("max must be 1 or more, not $max"))
    q = text(queue)
    m = optional_text(method)
    slices = Vector{KivSlice}(undef, max)
    batch = wait_for(() -> take_batch(c, q, m, slices), c, ring_key(q, m), deadline_ns(timeout))
    return batch === nothing ? Vector{UInt8}[] : batch
end
fetch_batch(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing; kw...) =
    fetch_batch(default_client(), queue, method; kw...)

# One look through kiv_client_fetch_batch: the messages copied out of the block, which is given
# back at once, `nothing` when the ring holds none, or the failure thrown.
function take_batch(c::Client, q::String, m, slices::Vector{KivSlice})
    count = Ref{Csize_t}(0)
    block = Ref{Ptr{Cvoid}}(C_NULL)
    code = with_handle(c, :kiv_client_fetch_batch) do h
        code = status_of(:kiv_client_fetch_batch, @gcsafe ccall(api().kiv_client_fetch_batch,
            Cint, (Ptr{Cvoid}, Cstring, Ptr{UInt8}, Cint, Ptr{KivSlice}, Csize_t, Ref{Csize_t},
                Ref{Ptr{Cvoid}}),
            h, q, m, 0, slices, length(slices), count, block))
        code in (KIV_OK, KIV_NO_DATA) || throw(fetch_error(:kiv_client_fetch_batch, code, q, m))
        code
    end
    code == KIV_NO_DATA && return nothing
    try
        return map(1:Int(count[])) do i
            piece = slices[i]
            bytes = Vector{UInt8}(undef, piece.len)
            piece.len == 0 ||
                GC.@preserve bytes unsafe_copyto!(pointer(bytes), Ptr{UInt8}(piece.data), piece.len)
            bytes
        end
    finally
        free_block(block[])
    end
end

"""
    raw_fetch_string([client,] queue, method=nothing) -> Union{String,Nothing}

One look through the library's own `kiv_fetch_string`, which builds the String through the
Julia runtime it finds in the process: the next message, or `nothing`. It never waits, and it is
the one call of the package that is not GC-safe (it allocates), so it is best kept out of code
that runs while the library's lines are routed to logging and other threads collect. Throws as
[`fetch_string`](@ref), and `KIV_LIB_ERROR` when the library found no Julia runtime (a host that
loaded libjulia privately).
"""
function raw_fetch_string(c::Client, queue::AbstractString,
                          method::Union{AbstractString,Nothing}=nothing)
    q = text(queue)
    m = optional_text(method)
    st = Ref{Cint}(Cint(KIV_NO_DATA))
    return with_handle(c, :kiv_client_fetch_string) do h
        value = ccall(api().kiv_client_fetch_string, Ptr{Cvoid},
            (Ptr{Cvoid}, Cstring, Ptr{UInt8}, Cint, Ref{Cint}), h, q, m, 0, st)
        value == C_NULL && throw(KivError(:kiv_client_fetch_string, KIV_LIB_ERROR,
            "the library found no Julia runtime in the process"))
        # The value is the runtime's own (a String or nothing), made by the call; no safepoint
        # comes between the call and this line, so the collector cannot have taken it.
        result = unsafe_pointer_to_objref(value)
        code = status_of(:kiv_client_fetch_string, st[])
        code == KIV_OK && return result::String
        code == KIV_NO_DATA && return nothing
        throw(fetch_error(:kiv_client_fetch_string, code, q, m))
    end
end
raw_fetch_string(queue::AbstractString, method::Union{AbstractString,Nothing}=nothing) =
    raw_fetch_string(default_client(), queue, method)

# --- Subscriptions as iterators ---------------------------------------------------------------

struct Messages{T}
    client::Client
    queue::String
end

Base.IteratorSize(::Type{<:Messages}) = Base.SizeUnknown()
Base.eltype(::Type{Messages{T}}) where {T} = T
Base.show(io::IO, it::Messages{T}) where {T} =
    print(io, "KivClient.Messages{", T, "}(", repr(it.queue), ", ", it.client, ")")

"""
    messages([client,] queue; string=false, subscribe=true)

An iterator over the messages of `queue` as they arrive, each a `Vector{UInt8}` (a `String`
with `string=true`), made after subscribing to the queue (unless `subscribe=false`, for a
subscription already made). Each step waits with no time limit; the iteration ends when the
queue is unsubscribed or the client disconnects or is closed (its ring is gone). A message is
taken from the ring only when the loop asks for it, so `break` leaves the next one in the ring
for a later fetch.

    for m in KivClient.messages("news"; string=true)
        println(m)
        m == "stop" && break
    end
"""
function messages(c::Client, queue::AbstractString; string::Bool=false, subscribe::Bool=true)
    q = text(queue)
    subscribe && KivClient.subscribe(c, q)
    return Messages{string ? String : Vector{UInt8}}(c, q)
end
messages(queue::AbstractString; kw...) = messages(default_client(), queue; kw...)

function Base.iterate(it::Messages{T}, state=nothing) where {T}
    block = try
        wait_block(it.client, it.queue, nothing, Inf)
    catch err
        # The ring is gone: unsubscribed, disconnected or closed.
        err isa KivError && err.code in (KIV_LIB_ERROR, KIV_INVALID_ARGUMENT) && return nothing
        rethrow()
    end
    return (copy_block(block, T)::T, nothing)
end

end # module
