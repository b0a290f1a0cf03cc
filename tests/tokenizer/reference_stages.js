// Runs single pipeline stages of the reference tokenizer library (the Node binding) for the
// stage tests. Each request builds a tokenizer whose only non-default part is the stage:
//   {"stage": "normalizer", "config": {...}, "inputs": ["text", ...]}      -> normalized texts
//   {"stage": "normalizer_codepoints", "config": {...}, "prefix": "a"}       -> [[cp, text], ...]
//       for every code point (surrogates excepted) whose text, the prefix (optional) followed by
//       the character, the normalizer changes
//   {"stage": "normalizer_first", "config": {...}, "inputs": ["text", ...]} -> per text, how
//       many leading characters of the normalized text stand at offset 0 of the input (the
//       offsets of a model that makes one token of each character)
//   {"stage": "decoder", "config": {...}, "inputs": [["token", ...], ...]}  -> decoded texts
//   {"stage": "post_processor", "config": {...}, "inputs": ["a b", ...]}   -> ids with special
//       tokens, the words "a" and "b" being ids 1 and 4
//   {"stage": "model", "config": {...}, "inputs": ["text", ...]}           -> ids of each text,
//       given whole to the model, or {"error": message} for a text the model fails on
// A request the library refuses answers {"error": message}.
//   node reference_stages.js <binding-dir> <requests.json>   (results as JSON on stdout)
'use strict';
const fs = require('fs');
const path = require('path');

function tokenizerWith(parts) {
  return JSON.stringify(Object.assign({
    version: '1.0', truncation: null, padding: null, added_tokens: [], normalizer: null,
    pre_tokenizer: null, post_processor: null, decoder: null,
    model: {type: 'WordLevel', vocab: {'[UNK]': 0, 'a': 1, 'b': 4}, unk_token: '[UNK]'},
  }, parts));
}

async function answer(Tokenizer, request) {
  const {stage, config, inputs} = request;
  if (stage === 'normalizer') {
    const n = Tokenizer.fromString(tokenizerWith({normalizer: config})).getNormalizer();
    return inputs.map((s) => n.normalizeString(s));
  }
  if (stage === 'normalizer_first') {
    const t = Tokenizer.fromString(tokenizerWith({
      normalizer: config,
      model: {type: 'BPE', vocab: {'<unk>': 0}, merges: [], unk_token: '<unk>', fuse_unk: false},
    }));
    const out = [];
    for (const s of inputs) {
      const offsets = (await t.encode(s, null, {addSpecialTokens: false})).getOffsets();
      let n = 0;
      while (n < offsets.length && offsets[n][0] === 0) n++;
      out.push(n);
    }
    return out;
  }
  if (stage === 'normalizer_codepoints') {
    const n = Tokenizer.fromString(tokenizerWith({normalizer: config})).getNormalizer();
    const prefix = request.prefix || '';
    const changed = [];
    for (let cp = 0; cp <= 0x10ffff; cp++) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      const s = prefix + String.fromCodePoint(cp);
      const r = n.normalizeString(s);
      if (r !== s) changed.push([cp, r]);
    }
    return changed;
  }
  if (stage === 'decoder') {
    const d = Tokenizer.fromString(tokenizerWith({decoder: config})).getDecoder();
    return inputs.map((tokens) => d.decode(tokens));
  }
  if (stage === 'post_processor') {
    const t = Tokenizer.fromString(tokenizerWith({post_processor: config, pre_tokenizer: {type: 'WhitespaceSplit'}}));
    const out = [];
    for (const s of inputs) out.push(Array.from((await t.encode(s, null, {addSpecialTokens: true})).getIds()));
    return out;
  }
  if (stage === 'model') {
    const t = Tokenizer.fromString(tokenizerWith({model: config}));
    const out = [];
    for (const s of inputs) {
      try {
        out.push(Array.from((await t.encode(s, null, {addSpecialTokens: false})).getIds()));
      } catch (e) {
        out.push({error: String(e && e.message ? e.message : e)});
      }
    }
    return out;
  }
  throw new Error(`unknown stage ${stage}`);
}

async function main() {
  const [bindingDir, requestsPath] = process.argv.slice(2);
  if (!requestsPath) {
    process.stderr.write('usage: reference_stages.js <binding-dir> <requests.json>\n');
    process.exit(2);
  }
  const {Tokenizer} = require(path.resolve(bindingDir));
  const requests = JSON.parse(fs.readFileSync(requestsPath, 'utf8'));
  const out = [];
  for (const request of requests) {
    try {
      out.push(await answer(Tokenizer, request));
    } catch (e) {
      out.push({error: String(e && e.message ? e.message : e)});
    }
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(`reference stages failed: ${e && e.message ? e.message : e}\n`);
  process.exit(1);
});
