// SPDX-License-Identifier: MIT
// The Julia package's foreign calls agree with kiv_client.h:
// - every ccall / @ccall names a KIV_API function of the header (or one of the few system
//   calls listed below) with as many arguments as it declares, each of a Julia type that the
//   table below pairs with its C type, and a matching return type;
// - every KIV_API function is either called or listed in the package's UNWRAPPED, with a
//   reason; UNWRAPPED names no function that is gone or that is called after all;
// - the functions called are those the package looks up (WRAPPED), each with its field in
//   the Library record;
// - each Julia struct that mirrors a C struct has the same fields in the same order;
// - every call of a library function is made GC-safe (inside `@gcsafe`, or `@ccall
//   gc_safe=true`), so that no thread waits in the library while a collection waits for it,
//   but the calls that return a value of the Julia runtime, which allocate it and so must run
//   GC-unsafe.
// Usage: node check_ffi.mjs KIV_CLIENT_H JULIA_SOURCE...   (a directory: its .jl files)
import fs from 'node:fs';
import { pathToFileURL } from 'node:url';
import { juliaParser, walk } from './grammar.mjs';
import { juliaFiles } from './check_parse.mjs';

// C type (as canonicalType writes it) -> the Julia types that pass it.
export const TYPES = {
    'void': ['Cvoid'],
    'int': ['Cint'],
    'int8_t': ['Int8'],
    'size_t': ['Csize_t'],
    'ssize_t': ['Cssize_t'],
    'uint64_t': ['UInt64'],
    'kiv_status_t': ['Cint'],
    'const char *': ['Cstring', 'Ptr{UInt8}', 'Ptr{Cchar}'],
    'char *': ['Ptr{UInt8}', 'Ptr{Cchar}'],
    'void **': ['Ptr{Ptr{Cvoid}}', 'Ref{Ptr{Cvoid}}'],
    'int *': ['Ptr{Cint}', 'Ref{Cint}'],
    'size_t *': ['Ptr{Csize_t}', 'Ref{Csize_t}'],
    'uint64_t *': ['Ptr{UInt64}', 'Ref{UInt64}'],
    'kiv_stats_t *': ['Ptr{KivStats}', 'Ref{KivStats}'],
    'const kiv_tls_t *': ['Ptr{KivTls}', 'Ref{KivTls}'],
    'kiv_slice_t *': ['Ptr{KivSlice}'],
    // The runtime's value may be null (no runtime found): a pointer, turned into the object
    // once it is known not to be null.
    'kiv_jl_value_t *': ['Any', 'Ptr{Cvoid}'],
    // Handles and host functions are opaque addresses on the Julia side.
    'kiv_client_t *': ['Ptr{Cvoid}'],
    'kiv_log_fn': ['Ptr{Cvoid}'],
    'kiv_jl_array_t *': ['Any', 'Vector{UInt8}'],
};
// An untyped buffer takes a pointer to anything.
const ANY_POINTER = /^(Ptr|Ref)\{.+\}$/;
TYPES['void *'] = ANY_POINTER;
TYPES['const void *'] = ANY_POINTER;

// Return types of the calls that build a value of the Julia runtime.
export const RUNTIME_VALUES = new Set(['kiv_jl_value_t *', 'kiv_jl_array_t *']);

// C struct -> the Julia struct that mirrors it field for field.
export const STRUCTS = { kiv_stats_t: 'KivStats', kiv_tls_t: 'KivTls', kiv_slice_t: 'KivSlice' };

// Functions the package may call besides the header's: the C library's, and those the Julia
// runtime exports (its safe-region calls, and libuv's wake-up of an AsyncCondition, the one
// libuv call that may come from any thread).
export const SYSTEM_CALLS = {
    read: { ret: 'ssize_t', params: ['int', 'void *', 'size_t'] },
    jl_gc_safe_enter: { ret: 'int8_t', params: [] },
    jl_gc_safe_leave: { ret: 'void', params: ['int8_t'] },
    uv_async_send: { ret: 'int', params: ['void *'] },
};

const QUALIFIERS = new Set(['const', 'volatile', 'struct', 'enum', 'unsigned', 'signed']);

// "const char*" and "const  char *" are both "const char *"; "void * *" is "void **".
export function canonicalType(text) {
    const tokens = text.replace(/\*/g, ' * ').trim().split(/\s+/).filter(Boolean);
    const words = tokens.filter((t) => t !== '*');
    const stars = tokens.length - words.length;
    return words.join(' ') + (stars ? ' ' + '*'.repeat(stars) : '');
}

// A parameter's type without its name: the name is the last word when a type word precedes it.
function parameterType(text) {
    const tokens = text.replace(/\*/g, ' * ').trim().split(/\s+/).filter(Boolean);
    const last = tokens[tokens.length - 1];
    const before = tokens.slice(0, -1).filter((t) => t !== '*' && !QUALIFIERS.has(t));
    if (/^[A-Za-z_]\w*$/.test(last) && before.length > 0) tokens.pop();
    return canonicalType(tokens.join(' '));
}

// Comments and preprocessor lines blanked out, line breaks kept, so offsets still give lines.
function blankNonCode(text) {
    const keepLines = (m) => m.replace(/[^\n]/g, ' ');
    return text
        .replace(/\/\*[\s\S]*?\*\//g, keepLines)
        .replace(/\/\/[^\n]*/g, keepLines)
        .replace(/^[ \t]*#(?:[^\n]*\\\n)*[^\n]*/gm, keepLines);
}

const lineAt = (text, offset) => text.slice(0, offset).split('\n').length;

// The KIV_API functions and the typedef'd structs of the header.
export function parseHeader(text) {
    const code = blankNonCode(text);
    const functions = new Map();
    const decl = /\bKIV_API\b([^;{}()]*?)\b(kiv_\w+)\s*\(([^()]*)\)\s*;/g;
    for (const m of code.matchAll(decl)) {
        const list = m[3].trim();
        const params = list === '' || list === 'void' ? [] : list.split(',').map(parameterType);
        functions.set(m[2], { ret: canonicalType(m[1]), params, line: lineAt(code, m.index) });
    }
    const structs = new Map();
    const struct = /\btypedef\s+struct\s*\w*\s*\{([^{}]*)\}\s*(\w+)\s*;/g;
    for (const m of code.matchAll(struct)) {
        const fields = m[1].split(';').map((f) => f.trim()).filter(Boolean).map((f) => {
            // "const char *ca_file": the stars belong to the type.
            const tokens = f.replace(/\*/g, ' * ').trim().split(/\s+/);
            return { name: tokens.pop(), type: canonicalType(tokens.join(' ')) };
        });
        structs.set(m[2], { fields, line: lineAt(code, m.index) });
    }
    return { functions, structs };
}

const compact = (s) => s.replace(/\s+/g, '');
const named = (node) => node.children.filter((c) => c.isNamed);

function typeMatches(cType, juliaType) {
    const allowed = TYPES[cType];
    if (allowed === undefined) return null;
    const j = compact(juliaType);
    return allowed instanceof RegExp ? allowed.test(j) : allowed.includes(j);
}

// The function a call's first part names: a kiv_ function however it is reached (a field of
// the opened library, a (:name, lib) pair, an interpolated pointer), else a bare symbol.
function calledName(node) {
    const kiv = node.text.match(/\bkiv_\w+/);
    if (kiv) return kiv[0];
    if (node.type === 'quote_expression' || node.type === 'identifier') {
        return node.text.replace(/^:/, '');
    }
    if (node.type === 'tuple_expression') {
        const first = named(node)[0];
        if (first && first.type === 'quote_expression') return first.text.replace(/^:/, '');
    }
    return null;
}

// Whether a ccall is the argument of `@gcsafe`, in either of its spellings (`@gcsafe ccall(...)`,
// `@gcsafe(ccall(...))`), qualified by its module or not.
function inGcsafe(node) {
    const list = node.parent;
    const macro = list?.parent;
    const name = macro?.type === 'macrocall_expression' &&
        named(macro).find((c) => c.type === 'macro_identifier');
    return (list?.type === 'macro_argument_list' || list?.type === 'argument_list') &&
        Boolean(name) && compact(name.text) === '@gcsafe';
}

// The foreign calls of one parsed file: { name, ret, args: [type], values, gcsafe, line }.
function foreignCalls(tree) {
    const calls = [];
    for (const node of walk(tree.rootNode)) {
        const line = node.startPosition.row + 1;
        if (node.type === 'call_expression' && named(node)[0]?.text === 'ccall') {
            const list = named(node)[1];
            const parts = list ? named(list) : [];
            if (parts.length < 3 || parts[2].type !== 'tuple_expression') {
                const malformed = 'ccall needs (f, return type, (types...), values...)';
                calls.push({ line, malformed });
                continue;
            }
            calls.push({
                name: calledName(parts[0]), ret: parts[1].text,
                args: named(parts[2]).map((t) => t.text), values: parts.length - 3,
                gcsafe: inGcsafe(node), line,
            });
        } else if (node.type === 'macrocall_expression' &&
                   compact(named(node)[0]?.text ?? '') === '@ccall') {
            const options = named(named(node)[1] ?? node);
            const typed = options.find((c) => c.type === 'typed_expression');
            const gcsafe = options.some((c) => c.type === 'assignment' &&
                compact(c.text) === 'gc_safe=true');
            const call = typed && named(typed)[0];
            if (!call || call.type !== 'call_expression') {
                calls.push({ line, malformed: '@ccall needs f(value::Type, ...)::ReturnType' });
                continue;
            }
            const [callee, list] = named(call);
            const args = list ? named(list) : [];
            calls.push({
                name: calledName(callee), ret: named(typed)[1]?.text ?? '',
                args: args.map((a) => (a.type === 'typed_expression' ? named(a).at(-1).text : '?')),
                values: args.length, gcsafe, line,
            });
        }
    }
    return calls;
}

// The names listed in `const UNWRAPPED = (name = "reason", ...)`, with their lines.
function unwrappedList(tree, file, faults) {
    const listed = new Map();
    for (const node of walk(tree.rootNode)) {
        if (node.type !== 'assignment' || named(node)[0]?.text !== 'UNWRAPPED') continue;
        const value = named(node).at(-1);
        for (const field of value.type === 'tuple_expression' ? named(value) : []) {
            if (field.type !== 'named_field') continue;
            const [key, reason] = named(field);
            const line = field.startPosition.row + 1;
            if (!/[A-Za-z]/.test(reason?.text ?? '')) {
                faults.push(`${file}:${line}: UNWRAPPED lists ${key.text} without a reason`);
            }
            listed.set(key.text, line);
        }
    }
    return listed;
}

// The symbols of `const NAME = (:a, :b, ...)`, with their lines, or null when there is none.
function symbolList(tree, name) {
    for (const node of walk(tree.rootNode)) {
        if (node.type !== 'assignment' || named(node)[0]?.text !== name) continue;
        const value = named(node).at(-1);
        if (value.type !== 'tuple_expression') return new Map();
        return new Map(named(value).filter((c) => c.type === 'quote_expression')
            .map((c) => [c.text.replace(/^:/, ''), c.startPosition.row + 1]));
    }
    return null;
}

// The fields of `struct Name ... end`: [{ name, type, line }], or null when there is none.
function juliaStruct(tree, name) {
    for (const node of walk(tree.rootNode)) {
        if (node.type !== 'struct_definition') continue;
        const head = named(node).find((c) => c.type === 'type_head');
        if (!head || compact(head.text) !== name) continue;
        return named(node).filter((c) => c.type === 'typed_expression').map((f) => ({
            name: named(f)[0].text, type: named(f).at(-1).text, line: f.startPosition.row + 1,
        }));
    }
    return null;
}

// All faults of the package's sources [{ file, text }] against the header's text.
export async function checkFfi(headerFile, headerText, sources) {
    const parser = await juliaParser();
    const header = parseHeader(headerText);
    const faults = [];
    const called = new Map();
    const unwrapped = new Map();
    const trees = [];
    if (header.functions.size === 0) faults.push(`${headerFile}: no KIV_API declaration found`);

    for (const { file, text } of sources) {
        const tree = parser.parse(text);
        trees.push({ file, tree });
        for (const [k, line] of unwrappedList(tree, file, faults)) {
            unwrapped.set(k, `${file}:${line}`);
        }
        for (const c of foreignCalls(tree)) {
            const at = `${file}:${c.line}`;
            if (c.malformed) { faults.push(`${at}: ${c.malformed}`); continue; }
            if (!c.name) {
                faults.push(`${at}: cannot tell which function this foreign call makes`);
                continue;
            }
            const decl = header.functions.get(c.name) ?? SYSTEM_CALLS[c.name];
            if (!decl) {
                faults.push(`${at}: ${c.name} is not a KIV_API function of ${headerFile}`);
                continue;
            }
            if (c.name.startsWith('kiv_') && !called.has(c.name)) called.set(c.name, at);
            const where = decl.line ? ` (${headerFile}:${decl.line})` : '';
            if (header.functions.has(c.name)) {
                const allocates = RUNTIME_VALUES.has(decl.ret);
                if (allocates && c.gcsafe) {
                    faults.push(`${at}: ${c.name} returns '${decl.ret}'${where}, a value the ` +
                        'Julia runtime allocates: it must not be made GC-safe');
                } else if (!allocates && !c.gcsafe) {
                    faults.push(`${at}: ${c.name} is called GC-unsafe: wrap the call in @gcsafe ` +
                        '(a library call may wait, and a collection would wait for it)');
                }
            }
            if (c.args.length !== decl.params.length) {
                faults.push(`${at}: ${c.name} takes ${decl.params.length} argument(s)${where}, ` +
                    `the call declares ${c.args.length}`);
            } else {
                decl.params.forEach((cType, i) => {
                    const ok = typeMatches(cType, c.args[i]);
                    if (ok === null) {
                        faults.push(`${at}: ${c.name} argument ${i + 1}: no Julia type is paired ` +
                            `with C type '${cType}' in the checker's table`);
                    } else if (!ok) {
                        faults.push(`${at}: ${c.name} argument ${i + 1} is '${cType}'${where}, ` +
                            `passed as ${c.args[i]}`);
                    }
                });
            }
            if (c.values !== c.args.length) {
                faults.push(`${at}: ${c.name}: ${c.args.length} argument type(s) but ` +
                    `${c.values} value(s)`);
            }
            const ok = typeMatches(decl.ret, c.ret);
            if (ok === null) {
                faults.push(`${at}: ${c.name} returns '${decl.ret}', ` +
                    "which the checker's table lacks");
            } else if (!ok) {
                faults.push(`${at}: ${c.name} returns '${decl.ret}'${where}, ` +
                    `the call expects ${c.ret}`);
            }
        }
    }

    for (const [name, decl] of header.functions) {
        if (!called.has(name) && !unwrapped.has(name)) {
            faults.push(`${headerFile}:${decl.line}: ${name} is neither called by the package ` +
                'nor listed in its UNWRAPPED with a reason');
        }
    }
    for (const [name, at] of unwrapped) {
        if (!header.functions.has(name)) {
            faults.push(`${at}: UNWRAPPED lists ${name}, which ${headerFile} does not declare`);
        } else if (called.has(name)) {
            faults.push(`${at}: UNWRAPPED lists ${name}, which the package calls ` +
                `(${called.get(name)})`);
        }
    }

    // The package looks up the functions of WRAPPED when it opens the library and keeps each
    // address in the field of Library with the function's name; a call reads that field.
    const wrappedIn = trees.map(({ file, tree }) => ({ file, list: symbolList(tree, 'WRAPPED'),
        fields: juliaStruct(tree, 'Library') })).find((w) => w.list !== null);
    if (!wrappedIn) {
        faults.push('no `const WRAPPED = (:kiv_..., ...)`: the functions the package looks up');
    } else {
        const { file, list, fields } = wrappedIn;
        const slots = new Map((fields ?? []).filter((f) => f.name.startsWith('kiv_'))
            .map((f) => [f.name, f.line]));
        const fault = (at, what) => faults.push(`${at}: ${what}`);
        for (const [name, line] of list) {
            const at = `${file}:${line}`;
            if (!slots.has(name)) fault(at, `WRAPPED lists ${name}, which Library has no field for`);
            if (!called.has(name)) fault(at, `WRAPPED lists ${name}, which the package never calls`);
        }
        for (const [name, line] of slots) {
            if (!list.has(name)) {
                fault(`${file}:${line}`, `Library has a field ${name}, which WRAPPED does not list`);
            }
        }
        for (const [name, at] of called) {
            if (!list.has(name)) fault(at, `${name} is called but WRAPPED does not list it`);
        }
    }

    for (const [cName, jName] of Object.entries(STRUCTS)) {
        const c = header.structs.get(cName);
        if (!c) { faults.push(`${headerFile}: struct ${cName} not found`); continue; }
        const found = trees.map(({ file, tree }) => ({ file, fields: juliaStruct(tree, jName) }))
            .find((s) => s.fields !== null);
        if (!found) { faults.push(`no Julia struct ${jName} mirrors ${cName}`); continue; }
        const n = Math.max(c.fields.length, found.fields.length);
        for (let i = 0; i < n; i++) {
            const cf = c.fields[i];
            const jf = found.fields[i];
            const at = `${found.file}:${(jf ?? found.fields.at(-1) ?? { line: 1 }).line}`;
            if (!cf || !jf) {
                faults.push(`${at}: ${jName} has ${found.fields.length} fields, ${cName} ` +
                    `(${headerFile}:${c.line}) has ${c.fields.length}`);
                break;
            }
            if (cf.name !== jf.name || !typeMatches(cf.type, jf.type)) {
                faults.push(`${at}: ${jName} field ${i + 1} is ${jf.name}::${jf.type}, ` +
                    `${cName} has ${cf.type} ${cf.name}`);
            }
        }
    }
    trees.forEach(({ tree }) => tree.delete());
    return faults;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
    const [headerFile, ...paths] = process.argv.slice(2);
    if (!headerFile || paths.length === 0) {
        console.error('usage: node check_ffi.mjs KIV_CLIENT_H JULIA_SOURCE...');
        process.exit(2);
    }
    const sources = juliaFiles(paths)
        .map((file) => ({ file, text: fs.readFileSync(file, 'utf8') }));
    const faults = await checkFfi(headerFile, fs.readFileSync(headerFile, 'utf8'), sources);
    for (const f of faults) console.error(f);
    process.exit(faults.length ? 1 : 0);
}
