// SPDX-License-Identifier: MIT
// Each check catches the drift it is for: broken copies of the real header and package are fed
// to the checks, which must fail with the expected report; then the real files must pass.
// Usage: node self_test.mjs KIV_CLIENT_H PACKAGE_DIR
import fs from 'node:fs';
import path from 'node:path';
import { checkFfi } from './check_ffi.mjs';
import { checkParse, definedNames, juliaFiles, markdownBlocks, nameFaults, parseFaults }
    from './check_parse.mjs';
import { juliaParser } from './grammar.mjs';

const [headerFile, packageDir] = process.argv.slice(2);
if (!headerFile || !packageDir) {
    console.error('usage: node self_test.mjs KIV_CLIENT_H PACKAGE_DIR');
    process.exit(2);
}
const header = fs.readFileSync(headerFile, 'utf8');
const moduleFile = path.join(packageDir, 'src', 'KivClient.jl');
const pkg = fs.readFileSync(moduleFile, 'utf8');
const failures = [];

// `text` with `from` replaced once by `to`; a copy without `from` is a fault of the test itself.
function planted(text, from, to, what) {
    if (!text.includes(from)) throw new Error(`${what}: the text to replace is not there: ${from}`);
    return text.replace(from, to);
}

function expect(what, faults, pattern) {
    if (!faults.some((f) => pattern.test(f))) {
        failures.push(`${what}: no report matching ${pattern}; got:\n  ` +
            (faults.length ? faults.join('\n  ') : '(nothing)'));
    }
}

const ffi = (h, p) => checkFfi('kiv_client.h', h, [{ file: 'KivClient.jl', text: p }]);
const lineOf = (text, needle) => text.slice(0, text.indexOf(needle)).split('\n').length;

// --- Parsing ------------------------------------------------------------------------------

{
    // A function that loses its `end`: reported, with a line.
    const broken = planted(pkg, 'version() = VersionNumber(', 'function version()\n    VersionNumber(', 'parse');
    expect('a missing end', await parseFaults('KivClient.jl', broken), /^KivClient\.jl:\d+:\d+: /);
}
{
    // An unclosed bracket, at the line it is on.
    const needle = 'const LIB = Library()';
    const broken = planted(pkg, needle, 'const LIB = Library(', 'parse');
    const line = lineOf(broken, 'const LIB = Library(');
    const faults = await parseFaults('KivClient.jl', broken);
    expect('an unclosed bracket', faults, /^KivClient\.jl:\d+:\d+: /);
    if (faults.length && !faults.some((f) => Number(f.split(':')[1]) >= line)) {
        failures.push(`an unclosed bracket at line ${line}: reported only before it: ${faults.join('; ')}`);
    }
}
{
    // An unclosed call at the end of a file: the grammar inserts the missing bracket (a
    // MISSING node), at the line of the call.
    expect('a missing bracket', await parseFaults('x.jl', 'x = 1\ny = f(x\n'), /^x\.jl:2:\d+: missing \)/);
}

{
    // A Markdown example that does not parse, reported at its line in the Markdown file.
    const md = '# Use\n\ntext\n\n```julia\nx = 1\ny = f(x\n```\n';
    const [block] = markdownBlocks(md);
    expect('a broken README example', await parseFaults('README.md', block.text, block.line),
        /^README\.md:7:\d+: missing \)/);
}

// --- Names reached through the module ----------------------------------------------------

{
    const namesOf = async (text) => {
        const tree = (await juliaParser()).parse(text);
        const names = definedNames(tree);
        tree.delete();
        return names;
    };
    const names = await namesOf(pkg);
    const tests = fs.readFileSync(path.join(packageDir, 'test', 'runtests.jl'), 'utf8');
    // A call misspelt in the tests, through the alias they take.
    expect('a misspelt call in the tests',
        await nameFaults('runtests.jl', planted(tests, 'K.diagnostics().waiting',
            'K.diagnostic().waiting', 'names'), names),
        /^runtests\.jl:\d+:\d+: K\.diagnostic: KivClient defines no diagnostic$/);
    // A function the module renames under a README example that still calls it.
    const renamed = await namesOf(planted(pkg, '\nfunction set_library(', '\nfunction use_library(',
        'names'));
    const readme = fs.readFileSync(path.join(packageDir, 'README.md'), 'utf8');
    const faults = [];
    for (const b of markdownBlocks(readme)) {
        faults.push(...await nameFaults('README.md', b.text, renamed, b.line));
    }
    expect('a README example calling a renamed function', faults,
        /^README\.md:\d+:\d+: KivClient\.set_library: KivClient defines no set_library$/);
    // A macro of the module, reached qualified.
    expect('a misspelt macro', await nameFaults('bench.jl', 'KivClient.@gcsafe_ ccall(f, Cint, ())\n',
        names), /KivClient\.@gcsafe_: KivClient defines no @gcsafe_/);
    // Without the alias, K is someone else's.
    const other = await nameFaults('other.jl', 'K.whatever()\n', names);
    if (other.length) failures.push(`K without the alias was taken for the module: ${other.join('; ')}`);
}

// --- Foreign calls ------------------------------------------------------------------------

expect('an extra argument type',
    await ffi(header, planted(pkg, '@gcsafe ccall(api().kiv_client_subscribe, Cint, (Ptr{Cvoid}, Cstring), h, text(queue))',
        '@gcsafe ccall(api().kiv_client_subscribe, Cint, (Ptr{Cvoid}, Cstring, Cint), h, text(queue), 0)', 'arity')),
    /kiv_client_subscribe takes 2 argument\(s\).*the call declares 3/);

expect('a value missing',
    await ffi(header, planted(pkg, '@gcsafe ccall(api().kiv_client_subscribe, Cint, (Ptr{Cvoid}, Cstring), h, text(queue))',
        '@gcsafe ccall(api().kiv_client_subscribe, Cint, (Ptr{Cvoid}, Cstring), h)', 'values')),
    /kiv_client_subscribe: 2 argument type\(s\) but 1 value\(s\)/);

expect('a wrong argument type',
    await ffi(header, planted(pkg, '(Ptr{Cvoid}, Cstring, Cint), h, u, 0)', '(Ptr{Cvoid}, Cstring, Csize_t), h, u, 0)', 'type')),
    /kiv_client_connect_timeout argument 3 is 'int'.*passed as Csize_t/);

expect('a wrong return type',
    await ffi(header, planted(pkg, 'ccall(api().kiv_client_is_host_connected, Cint, (Ptr{Cvoid},), h)',
        'ccall(api().kiv_client_is_host_connected, Cvoid, (Ptr{Cvoid},), h)', 'return')),
    /kiv_client_is_host_connected returns 'int'.*expects Cvoid/);

expect('a function the header lacks',
    await ffi(header, planted(pkg, 'api().kiv_version, Cstring', 'api().kiv_library_version, Cstring', 'name')),
    /kiv_library_version is not a KIV_API function/);

// The header changes under the package: a parameter added, in a declaration over many lines.
expect('a parameter added to the header',
    await ffi(planted(header, 'void **data, size_t *len);\nKIV_API int kiv_client_event_fd',
        'void **data,\n        size_t *len,\n        int flags);\nKIV_API int kiv_client_event_fd', 'header'), pkg),
    /kiv_client_fetch_bytes takes 7 argument\(s\).*the call declares 6/);

expect('a parameter type changed in the header',
    await ffi(planted(header, 'KIV_API kiv_status_t kiv_client_subscribe(kiv_client_t *c, const char *queue_name);',
        'KIV_API kiv_status_t kiv_client_subscribe(kiv_client_t *c, const void *queue_name);', 'header'), pkg),
    /kiv_client_subscribe argument 2 is 'const void \*'.*passed as Cstring/);

expect('a new function neither wrapped nor listed',
    await ffi(header + '\nKIV_API int\nkiv_new_call(\n    void);\n', pkg),
    /kiv_new_call is neither called by the package nor listed in its UNWRAPPED/);

expect('a listed function that is gone',
    await ffi(planted(header, 'KIV_API kiv_jl_array_t *kiv_fetch_vector(', 'kiv_jl_array_t *kiv_fetch_vector(',
        'header'), pkg),
    /UNWRAPPED lists kiv_fetch_vector, which kiv_client\.h does not declare/);

expect('a listed function that is called after all',
    await ffi(header, planted(pkg, 'kiv_connect = "', 'kiv_client_subscribe = "', 'listed')),
    /UNWRAPPED lists kiv_client_subscribe, which the package calls/);

expect('a listed function without a reason',
    await ffi(header, pkg.replace(/kiv_connect = "[^"]*"/, 'kiv_connect = ""')),
    /UNWRAPPED lists kiv_connect without a reason/);

expect('counters reordered in the header',
    await ffi(planted(header, 'uint64_t frames_sent;', 'uint64_t frames_sent_x;', 'struct'), pkg),
    /KivStats field 3 is frames_sent::UInt64, kiv_stats_t has uint64_t frames_sent_x/);

expect('a counter added to the header',
    await ffi(planted(header, 'uint64_t messages_unsent;', 'uint64_t messages_unsent;\n    uint64_t extra;',
        'struct'), pkg),
    /KivClient\.jl:\d+: KivStats has 17 fields, kiv_stats_t .* has 18/);

expect('a function called but not looked up',
    await ffi(header, planted(pkg, ':kiv_client_event_fd, ', '', 'lookup')),
    /kiv_client_event_fd is called but WRAPPED does not list it/);

expect('a function looked up without a field to keep it',
    await ffi(header, planted(pkg, '    kiv_client_ring_stats::Ptr{Cvoid}\n', '', 'field')),
    /WRAPPED lists kiv_client_ring_stats, which Library has no field for/);

// The runtime's own calls are checked as the library's are.
expect('a safe-region call with a wrong argument',
    await ffi(header, planted(pkg, "ccall(:jl_gc_safe_leave, Cvoid, (Int8,), state)",
        "ccall(:jl_gc_safe_leave, Cvoid, (Cint,), state)", 'runtime')),
    /jl_gc_safe_leave argument 1 is 'int8_t'.*passed as Cint/);

expect('a runtime call the checker does not know',
    await ffi(header, planted(pkg, "ccall(:uv_async_send, Cint,", "ccall(:uv_async_sendx, Cint,",
        'runtime')),
    /uv_async_sendx is not a KIV_API function/);

expect('a client handle passed as a string',
    await ffi(header, planted(pkg, '(Ptr{Cvoid}, Cstring, Cint), h, u, 0)',
        '(Cstring, Cstring, Cint), h, u, 0)', 'handle')),
    /kiv_client_connect_timeout argument 1 is 'kiv_client_t \*'.*passed as Cstring/);

expect('a handle form dropped from the package without a reason',
    await ffi(header, planted(pkg, ':kiv_client_unsubscribe, ', '', 'wrapped')
        .replace(/check\(:kiv_client_unsubscribe,\n\s*@gcsafe ccall\(api\(\)\.kiv_client_unsubscribe[^\n]*\)\)/,
            'nothing')),
    /kiv_client_unsubscribe is neither called by the package nor listed in its UNWRAPPED/);

// A library call made GC-unsafe, and the runtime's fetch made GC-safe.
expect('a library call left GC-unsafe',
    await ffi(header, planted(pkg, '@gcsafe ccall(api().kiv_client_subscribe, Cint,',
        'ccall(api().kiv_client_subscribe, Cint,', 'gcsafe')),
    /kiv_client_subscribe is called GC-unsafe/);

expect('a library call in the other spelling left GC-unsafe',
    await ffi(header, planted(pkg, '@gcsafe(ccall(lib.kiv_default_client, Ptr{Cvoid}, ()))',
        '(ccall(lib.kiv_default_client, Ptr{Cvoid}, ()))', 'gcsafe')),
    /kiv_default_client is called GC-unsafe/);

expect('the fetch that allocates a String made GC-safe',
    await ffi(header, planted(pkg, 'ccall(api().kiv_client_fetch_string, Ptr{Cvoid},',
        '@gcsafe ccall(api().kiv_client_fetch_string, Ptr{Cvoid},', 'gcsafe')),
    /kiv_client_fetch_string returns 'kiv_jl_value_t \*'.*must not be made GC-safe/);

// A header formatted another way reads the same: no report.
{
    const reformatted = planted(header,
        'KIV_API kiv_status_t kiv_send_message(const char *topic, const char *reply_to,',
        'KIV_API\nkiv_status_t\nkiv_send_message( const char*topic ,/* where */ const char * reply_to,',
        'format');
    const faults = await ffi(reformatted, pkg);
    if (faults.length) failures.push(`a reformatted header gave reports:\n  ${faults.join('\n  ')}`);
}

// --- The real files pass ------------------------------------------------------------------

{
    const real = await checkFfi(headerFile, header, juliaFiles([packageDir])
        .map((file) => ({ file, text: fs.readFileSync(file, 'utf8') })));
    if (real.length) failures.push(`the real files fail the foreign-call check:\n  ${real.join('\n  ')}`);
    const { files, faults } = await checkParse([packageDir]);
    if (!files.includes(moduleFile)) failures.push(`${moduleFile} was not among the parsed files`);
    if (faults.length) failures.push(`the real files fail to parse:\n  ${faults.join('\n  ')}`);
}

for (const f of failures) console.error(f);
process.exit(failures.length ? 1 : 0);
