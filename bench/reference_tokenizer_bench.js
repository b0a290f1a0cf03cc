// Times the reference tokenizer (the Node binding) on a list of texts: the load of the file,
// then `repeat` passes that encode every text one by one, after one warm-up pass. Prints one
// JSON object: {"load_ms", "encode_seconds", "bytes", "ids"}.
//   node reference_tokenizer_bench.js <binding-dir> <tokenizer.json> <texts.json> <repeat>
'use strict';
const fs = require('fs');

async function main() {
  const [bindingDir, tokenizerPath, textsPath, repeatArg] = process.argv.slice(2);
  const repeat = Number(repeatArg || 1);
  const { Tokenizer } = require(bindingDir);
  const texts = JSON.parse(fs.readFileSync(textsPath, 'utf8'));
  const loadStart = process.hrtime.bigint();
  const tokenizer = Tokenizer.fromFile(tokenizerPath);
  const loadMs = Number(process.hrtime.bigint() - loadStart) / 1e6;
  let bytes = 0;
  for (const t of texts) bytes += Buffer.byteLength(t, 'utf8');
  for (const t of texts) await tokenizer.encode(t, null, { addSpecialTokens: true });
  let ids = 0;
  const start = process.hrtime.bigint();
  for (let r = 0; r < repeat; ++r) {
    for (const t of texts) {
      const e = await tokenizer.encode(t, null, { addSpecialTokens: true });
      ids += e.getLength();
    }
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(JSON.stringify({ load_ms: loadMs, encode_seconds: seconds, bytes: bytes * repeat, ids }));
}

main().catch((e) => {
  process.stderr.write(`reference benchmark failed: ${e && e.message ? e.message : e}\n`);
  process.exit(1);
});
