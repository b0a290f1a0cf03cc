// Runs the reference tokenizer (the Node binding) over a list of texts and prints, per text,
// the ids with and without special tokens and the decode of the ids with special tokens, with
// and without skipping them, as one JSON array on stdout. A text the reference cannot encode
// gives {"error": message}.
//   node reference_tokenize.js <binding-dir> <tokenizer.json> <texts.json>
'use strict';
const fs = require('fs');

async function main() {
  const [bindingDir, tokenizerPath, textsPath] = process.argv.slice(2);
  if (!textsPath) {
    process.stderr.write('usage: reference_tokenize.js <binding-dir> <tokenizer.json> <texts.json>\n');
    process.exit(2);
  }
  const { Tokenizer } = require(bindingDir);
  const tokenizer = Tokenizer.fromFile(tokenizerPath);
  const texts = JSON.parse(fs.readFileSync(textsPath, 'utf8'));
  const out = [];
  for (const text of texts) {
    let withSpecial, plain;
    try {
      withSpecial = await tokenizer.encode(text, null, { addSpecialTokens: true });
      plain = await tokenizer.encode(text, null, { addSpecialTokens: false });
    } catch (e) {
      out.push({ error: String(e && e.message ? e.message : e) });
      continue;
    }
    const ids = Array.from(withSpecial.getIds());
    out.push({
      ids,
      plain_ids: Array.from(plain.getIds()),
      decoded: await tokenizer.decode(ids, false),
      decoded_skip: await tokenizer.decode(ids, true),
    });
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(`reference tokenizer failed: ${e && e.message ? e.message : e}\n`);
  process.exit(1);
});
