// SPDX-License-Identifier: MIT
// The Julia grammar for tree-sitter, run as WebAssembly under Node: no network, no compiler.
import { Parser, Language } from 'web-tree-sitter';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));

let parser = null;

// A parser for Julia; the grammar is loaded once.
export async function juliaParser() {
    if (parser) return parser;
    const wasm = path.join(here, 'node_modules', 'tree-sitter-julia', 'tree-sitter-julia.wasm');
    if (!fs.existsSync(wasm)) {
        throw new Error(`${wasm} is missing: run "npm install --no-audit --no-fund" in ${here}`);
    }
    await Parser.init();
    const julia = await Language.load(wasm);
    parser = new Parser();
    parser.setLanguage(julia);
    return parser;
}

// Every node under `node` (itself included), depth first, in source order.
export function* walk(node) {
    yield node;
    for (const child of node.children) yield* walk(child);
}
