// SPDX-License-Identifier: MIT
// Every .jl file parses, and so does every ```julia block of a Markdown file: each ERROR or
// MISSING node of the Julia grammar is reported as file:line:column and fails the check.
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

export async function checkParse(paths) {
    const files = juliaFiles(paths, true);
    const faults = [];
    for (const file of files) {
        const text = fs.readFileSync(file, 'utf8');
        if (file.endsWith('.md')) {
            for (const b of markdownBlocks(text)) {
                faults.push(...await parseFaults(file, b.text, b.line));
            }
        } else {
            faults.push(...await parseFaults(file, text));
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
