// SPDX-License-Identifier: MIT
// Every .jl file parses, and so does every ```julia block of a Markdown file: each ERROR or
// MISSING node of the Julia grammar is reported as file:line:column and fails the check. And
// every name reached through the package's module (`KivClient.name`, `KivClient.@name`, and
// `K.name` in a file that says `const K = KivClient`) is one the module defines: a misspelt or
// renamed call would parse, and fail only when a real Julia runs it.
// Usage: node check_parse.mjs PATH...   (a directory is searched for .jl files)
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { juliaParser, walk } from './grammar.mjs';

// Build trees, installed packages and version control hold no source of ours.
const SKIP_DIRS = new Set(['.git', 'node_modules']);
const isSkipped = (name) => SKIP_DIRS.has(name) || name.startsWith('build');

export function juliaFiles(paths, withMarkdown = false) {
    const found = [];
    const visit = (p) => {
        const st = fs.statSync(p);
        if (st.isDirectory()) {
            for (const entry of fs.readdirSync(p).sort()) {
                if (!isSkipped(entry)) visit(path.join(p, entry));
            }
        } else if (p.endsWith('.jl') || (withMarkdown && p.endsWith('.md'))) {
            found.push(p);
        }
    };
    paths.forEach(visit);
    return found;
}

// The ```julia blocks of a Markdown text: { text, line } with the line of its first row.
export function markdownBlocks(text) {
    const blocks = [];
    const lines = text.split('\n');
    for (let i = 0; i < lines.length; i++) {
        if (!/^\s*```julia\s*$/.test(lines[i])) continue;
        const start = i + 1;
        let end = start;
        while (end < lines.length && !/^\s*```\s*$/.test(lines[end])) end++;
        blocks.push({ text: lines.slice(start, end).join('\n') + '\n', line: start + 1 });
        i = end;
    }
    return blocks;
}

// The parse faults of one source text, as "file:line:column: what" lines; `firstLine` is the
// line of the file the text begins on.
export async function parseFaults(file, text, firstLine = 1) {
    const parser = await juliaParser();
    const tree = parser.parse(text);
    const faults = [];
    for (const node of walk(tree.rootNode)) {
        if (!node.isError && !node.isMissing) continue;
        const { column } = node.startPosition;
        const row = node.startPosition.row + firstLine - 1;
        let what;
        if (node.isMissing) {
            what = `missing ${node.type}`;
        } else {
            // Error recovery may wrap a whole construct (a function without its `end`): the
            // span says how far the parser got before giving up.
            const last = node.endPosition.row + firstLine;
            const span = last > row + 1 ? ` (lines ${row + 1}-${last})` : '';
            const near = JSON.stringify(node.text.split('\n')[0].slice(0, 40));
            what = `syntax error near ${near}${span}`;
        }
        faults.push(`${file}:${row + 1}:${column + 1}: ${what}`);
    }
    tree.delete();
    return faults;
}

const MODULE = 'KivClient';
const named = (node) => node.children.filter((c) => c.isNamed);

// The name a definition's head gives: `f(x)`, `f(x)::T`, `T{X} <: Y`, `Base.close(c)` (none: a
// method of another module's function).
function headName(node) {
    if (!node) return null;
    if (node.type === 'identifier') return node.text;
    if (['call_expression', 'typed_expression', 'parametrized_type_expression', 'binary_expression',
        'signature', 'type_head', 'where_expression'].includes(node.type)) {
        return headName(named(node)[0]);
    }
    return null;
}

// The names the module's source defines: functions (both forms), macros (with their @),
// constants, types and the values of an @enum.
export function definedNames(tree) {
    const names = new Set(['eval', 'include']);
    const add = (n) => { if (n) names.add(n); };
    for (const node of walk(tree.rootNode)) {
        const [first] = named(node);
        if (node.type === 'function_definition' || node.type === 'struct_definition' ||
            node.type === 'abstract_definition') {
            add(headName(first));
        } else if (node.type === 'macro_definition') {
            const n = headName(first);
            if (n) names.add('@' + n);
        } else if (node.type === 'assignment' && first &&
                   ['call_expression', 'typed_expression'].includes(first.type)) {
            add(headName(first));
        } else if (node.type === 'const_statement') {
            const a = named(node).find((c) => c.type === 'assignment');
            if (a && named(a)[0]?.type === 'identifier') add(named(a)[0].text);
        } else if (node.type === 'macrocall_expression' &&
                   named(node).find((c) => c.type === 'macro_identifier')?.text === '@enum') {
            const args = named(node).find((c) => c.type === 'macro_argument_list');
            for (const c of args ? named(args) : []) {
                if (c.type === 'typed_expression' || c.type === 'identifier') add(headName(c));
            }
            for (const c of args ? walk(args) : []) {
                if (c.type === 'assignment' && c.parent?.type === 'compound_statement') {
                    add(headName(named(c)[0]));
                }
            }
        }
    }
    return names;
}

// The uses of an undefined name through the module in one text, as "file:line:column: ..."
// lines; `firstLine` as for parseFaults.
export async function nameFaults(file, text, names, firstLine = 1) {
    const parser = await juliaParser();
    const tree = parser.parse(text);
    const aliases = new Set([MODULE]);
    if (new RegExp(`const\\s+K\\s*=\\s*${MODULE}\\b`).test(text)) aliases.add('K');
    const faults = [];
    for (const node of walk(tree.rootNode)) {
        const [owner, member] = named(node);
        let used = null;
        if (node.type === 'field_expression' && owner?.type === 'identifier' &&
            aliases.has(owner.text) && member?.type === 'identifier') {
            used = member;
        } else if (node.type === 'macrocall_expression' && owner?.type === 'identifier' &&
                   aliases.has(owner.text) && member?.type === 'macro_identifier') {
            used = member;
        }
        if (used && !names.has(used.text)) {
            const { row, column } = used.startPosition;
            faults.push(`${file}:${row + firstLine}:${column + 1}: ${owner.text}.${used.text}: ` +
                `${MODULE} defines no ${used.text}`);
        }
    }
    tree.delete();
    return faults;
}

export async function checkParse(paths) {
    const files = juliaFiles(paths, true);
    const faults = [];
    const texts = files.map((file) => ({ file, text: fs.readFileSync(file, 'utf8') }));
    for (const { file, text } of texts) {
        if (file.endsWith('.md')) {
            for (const b of markdownBlocks(text)) {
                faults.push(...await parseFaults(file, b.text, b.line));
            }
        } else {
            faults.push(...await parseFaults(file, text));
        }
    }
    // The names, once the module's own file is among those given.
    const source = texts.find(({ file, text }) => file.endsWith('.jl') &&
        new RegExp(`^module ${MODULE}\\b`, 'm').test(text));
    if (source) {
        const parser = await juliaParser();
        const tree = parser.parse(source.text);
        const names = definedNames(tree);
        tree.delete();
        for (const { file, text } of texts) {
            if (file.endsWith('.md')) {
                for (const b of markdownBlocks(text)) {
                    faults.push(...await nameFaults(file, b.text, names, b.line));
                }
            } else {
                faults.push(...await nameFaults(file, text, names));
            }
        }
    }
    return { files: files.filter((f) => f.endsWith('.jl')), faults };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
    const paths = process.argv.slice(2);
    if (paths.length === 0) {
        console.error('usage: node check_parse.mjs PATH...');
        process.exit(2);
    }
    const { files, faults } = await checkParse(paths);
    if (files.length === 0) {
        console.error('no .jl file found under ' + paths.join(' '));
        process.exit(1);
    }
    for (const f of faults) console.error(f);
    process.exit(faults.length ? 1 : 0);
}
