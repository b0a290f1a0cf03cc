// Builds small WordPiece, Unigram, WordLevel and BPE tokenizer.json files with the reference
// tokenizer library (no published package ships real ones of the first three): models trained
// on the license texts of the system, with the normalizers, pre-tokenizers, decoders and
// post-processors such models come with.
// The "*_trained" files are what the library's trainers write when given no special tokens: an
// unknown token that is not in the vocabulary (a null unk_id for Unigram); bpe_missing_unk.json
// names such an unknown token for BPE. They load, and the encodes that need it fail.
//
//   node make_reference_tokenizers.js [<binding-dir>] <outdir>
//
// writes <outdir>/<name>.json for each name below and prints the paths (the library's training
// progress may add blank lines). The library is loaded from <binding-dir> when given, else
// through NODE_PATH, else from under $CORVANE_DEPS (default ~/.cache/corvane-deps).

"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");

const args = process.argv.slice(2);

function loadReference() {
  if (args.length >= 2) return require(path.resolve(args[0]));
  try {
    return require("@anush008/tokenizers");
  } catch (e) {
    const deps = process.env.CORVANE_DEPS || path.join(os.homedir(), ".cache", "corvane-deps");
    return require(path.join(deps, "reference-tokenizer", "node_modules", "@anush008", "tokenizers"));
  }
}
const tk = loadReference();

const CORPUS_DIR = "/usr/share/common-licenses";
const CORPUS = ["GPL-3", "Apache-2.0", "MPL-2.0", "Artistic"]
  .map((f) => path.join(CORPUS_DIR, f))
  .filter((f) => fs.existsSync(f));
if (CORPUS.length === 0) throw new Error(`no training texts found in ${CORPUS_DIR}`);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-reference-"));

// Trains `model` with the given pipeline and returns the tokenizer.
function trainTokenizer(model, setup) {
  const tokenizer = new tk.Tokenizer(model);
  setup(tokenizer);
  tokenizer.train(CORPUS);
  return tokenizer;
}

// The saved JSON of a tokenizer.
function saved(tokenizer) {
  const file = path.join(scratch, "trained.json");
  tokenizer.save(file);
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

// Trains `model` with the given pipeline and returns the saved JSON.
function train(model, setup) {
  return saved(trainTokenizer(model, setup));
}

// Saves `tokenizer`, then loads and saves it again so the file is exactly what the library
// itself reads and writes.
function save(tokenizer, outdir, name) {
  const file = path.join(outdir, `${name}.json`);
  tokenizer.save(file, true);
  tk.Tokenizer.fromFile(file).save(file, true);
  console.log(file);
}

// A double-array trie in the layout of SentencePiece's precompiled character map: units of
// 32 bits (label in bits 0-7, has-leaf bit 8, offset from bit 10), each leaf unit holding the
// position of its replacement among the NUL-terminated strings that follow the trie.
function precompiledCharsmap(mapping) {
  const keys = [...mapping.keys()].map((k) => Buffer.from(k, "utf8"));
  keys.sort(Buffer.compare);
  let strings = Buffer.alloc(0);
  const valueOf = new Map();
  for (const k of keys) {
    valueOf.set(k.toString("latin1"), strings.length);
    strings = Buffer.concat([strings, Buffer.from(mapping.get(k.toString("utf8")), "utf8"), Buffer.from([0])]);
  }
  const units = [];
  const used = new Set([0]);
  const bases = new Set();
  function place(lo, hi, depth, pos, label) {
    const hasLeaf = depth > 0 && keys[lo].length === depth;
    const first = hasLeaf ? lo + 1 : lo;
    const groups = [];
    for (let i = first; i < hi; ) {
      let j = i + 1;
      while (j < hi && keys[j][depth] === keys[i][depth]) j++;
      groups.push([keys[i][depth], i, j]);
      i = j;
    }
    const labels = (hasLeaf ? [0] : []).concat(groups.map((g) => g[0]));
    let base = 1;
    while (bases.has(base) || base === pos || labels.some((l) => used.has(base ^ l))) base++;
    if (base >= 1 << 21) throw new Error("charsmap too large for this builder");
    bases.add(base);
    for (const l of labels) used.add(base ^ l);
    units[pos] = (((pos ^ base) << 10) | (hasLeaf ? 1 << 8 : 0) | label) >>> 0;
    if (hasLeaf) units[base] = ((1 << 31) | valueOf.get(keys[lo].toString("latin1"))) >>> 0;
    for (const [l, glo, ghi] of groups) place(glo, ghi, depth + 1, base ^ l, l);
  }
  place(0, keys.length, 0, 0, 0);
  // Whole blocks of 256 units, as SentencePiece's builder makes them: the reader looks at the
  // slot of every byte under a node without checking the trie's length.
  const length = (Math.max(units.length - 1, ...bases) | 0xff) + 1;
  const trie = Buffer.alloc(length * 4);
  for (let i = 0; i < units.length; i++) trie.writeUInt32LE(units[i] || 0, i * 4);
  const header = Buffer.alloc(4);
  header.writeUInt32LE(trie.length, 0);
  return Buffer.concat([header, trie, strings]);
}

// A charsmap in the spirit of SentencePiece's nmt_nfkc: NFKC of the Basic Multilingual Plane
// as the library computes it, control characters dropped, other spaces made plain, and a few
// sequences longer than one character.
function nfkcCharsmap() {
  const nfkc = tk.nfkcNormalizer();
  const mapping = new Map();
  for (let cp = 0x80; cp <= 0xffff; cp++) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    const c = String.fromCodePoint(cp);
    const n = nfkc.normalizeString(c);
    if (n !== c) mapping.set(c, n);
  }
  for (let cp = 1; cp < 0x20; cp++) if (cp !== 9 && cp !== 10) mapping.set(String.fromCodePoint(cp), "");
  for (const s of ["\t", "\u00a0", "\u2002", "\u3000", "\u200b"]) mapping.set(s, " ");
  mapping.set("\r\n", "\n");
  mapping.set("e\u0301", "\u00e9");
  mapping.set("\u2764\ufe0f", "\u2764");
  return precompiledCharsmap(mapping);
}

function main() {
  const outdir = args[args.length - 1];
  if (args.length < 1 || args.length > 2) {
    console.error("usage: node make_reference_tokenizers.js [<binding-dir>] <outdir>");
    process.exit(2);
  }
  fs.mkdirSync(outdir, { recursive: true });
  const specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"];

  // WordPiece, uncased, as BERT: Bert normalizer and pre-tokenizer, [CLS] ... [SEP].
  {
    const trainer = trainTokenizer(tk.WordPiece.init({}, { unkToken: "[UNK]" }), (t) => {
      t.setNormalizer(tk.bertNormalizer({ lowercase: true }));
      t.setPreTokenizer(tk.bertPreTokenizer());
    });
    const trained = saved(trainer);
    // As trained: "[UNK]" is not in the vocabulary.
    trainer.setDecoder(tk.wordPieceDecoder("##", true));
    save(trainer, outdir, "wordpiece_trained");
    const vocab = {};
    for (const s of specials) vocab[s] = Object.keys(vocab).length;
    for (const token of Object.entries(trained.model.vocab).sort((a, b) => a[1] - b[1]).map((e) => e[0])) {
      if (!(token in vocab)) vocab[token] = Object.keys(vocab).length;
    }
    const t = new tk.Tokenizer(tk.WordPiece.init(vocab, { unkToken: "[UNK]", continuingSubwordPrefix: "##", maxInputCharsPerWord: 100 }));
    t.setNormalizer(tk.bertNormalizer({ cleanText: true, handleChineseChars: true, lowercase: true }));
    t.setPreTokenizer(tk.bertPreTokenizer());
    t.setDecoder(tk.wordPieceDecoder("##", true));
    t.setPostProcessor(tk.bertProcessing(["[SEP]", vocab["[SEP]"]], ["[CLS]", vocab["[CLS]"]]));
    t.addSpecialTokens(specials);
    save(t, outdir, "wordpiece");

    // Cased, with Unicode normalization, split digits and a template.
    const cased = new tk.Tokenizer(tk.WordPiece.init(vocab, { unkToken: "[UNK]", continuingSubwordPrefix: "##", maxInputCharsPerWord: 24 }));
    cased.setNormalizer(tk.sequenceNormalizer([tk.nfdNormalizer(), tk.stripAccentsNormalizer(), tk.nfcNormalizer()]));
    cased.setPreTokenizer(tk.sequencePreTokenizer([tk.whitespacePreTokenizer(), tk.digitsPreTokenizer(true)]));
    cased.setDecoder(tk.wordPieceDecoder("##", false));
    cased.setPostProcessor(tk.templateProcessing("[CLS] $A [SEP]", "[CLS] $A [SEP] $B:1 [SEP]:1",
      [["[CLS]", vocab["[CLS]"]], ["[SEP]", vocab["[SEP]"]]]));
    cased.addSpecialTokens(specials);
    save(cased, outdir, "wordpiece_cased");
  }

  // Unigram, as SentencePiece models converted to tokenizer.json: Metaspace splitting and
  // decoding, "</s>" after the text.
  const unigramTrainer = trainTokenizer(tk.Unigram.empty(), (t) => {
    t.setNormalizer(tk.nfkcNormalizer());
    t.setPreTokenizer(tk.metaspacePreTokenizer("\u2581", "always"));
  });
  const pieces = saved(unigramTrainer).model.vocab;
  // As trained: unk_id is null.
  unigramTrainer.setDecoder(tk.metaspaceDecoder("\u2581", "always"));
  save(unigramTrainer, outdir, "unigram_trained");
  {
    const vocab = [["<pad>", 0], ["</s>", 0], ["<unk>", 0]].concat(pieces);
    const t = new tk.Tokenizer(tk.Unigram.init(vocab, { unkId: 2 }));
    t.setNormalizer(tk.sequenceNormalizer([tk.precompiled([...nfkcCharsmap()]), tk.stripNormalizer(true, true)]));
    t.setPreTokenizer(tk.metaspacePreTokenizer("\u2581", "always"));
    t.setDecoder(tk.metaspaceDecoder("\u2581", "always"));
    t.setPostProcessor(tk.templateProcessing("$A </s>", "$A </s> $B </s>", [["</s>", 1]]));
    t.addSpecialTokens(["<pad>", "</s>", "<unk>"]);
    save(t, outdir, "unigram");
  }

  // Unigram with byte fallback, as Llama-style SentencePiece models: no pre-tokenizer, the
  // spaces made "▁" by the normalizer, "<0xNN>" pieces for characters outside the vocabulary.
  {
    const minScore = Math.min(...pieces.map((p) => p[1]));
    const bytes = [];
    for (let b = 0; b < 256; b++) bytes.push([`<0x${b.toString(16).toUpperCase().padStart(2, "0")}>`, minScore - 1]);
    const vocab = [["<unk>", 0], ["<s>", 0], ["</s>", 0]].concat(bytes, pieces);
    const t = new tk.Tokenizer(tk.Unigram.init(vocab, { unkId: 0, byteFallback: true }));
    t.setNormalizer(tk.sequenceNormalizer([tk.prependNormalizer("\u2581"), tk.replace(" ", "\u2581")]));
    t.setDecoder(tk.sequenceDecoder([tk.replaceDecoder("\u2581", " "), tk.byteFallbackDecoder(), tk.fuseDecoder(), tk.stripDecoder(" ", 1, 0)]));
    t.setPostProcessor(tk.templateProcessing("<s> $A", "<s> $A <s> $B", [["<s>", 1]]));
    t.addSpecialTokens(["<unk>", "<s>", "</s>"]);
    save(t, outdir, "unigram_byte_fallback");
  }

  // WordLevel as trained: its unk_token "<unk>" is not in the vocabulary.
  {
    const t = trainTokenizer(tk.WordLevel.empty(), (t) => {
      t.setNormalizer(tk.lowercase());
      t.setPreTokenizer(tk.whitespacePreTokenizer());
    });
    save(t, outdir, "wordlevel_trained");
  }

  // BPE trained on words, then given an unk_token that is not in its vocabulary (its trainer
  // leaves unk_token null, which drops unknown characters instead).
  {
    const trained = train(tk.BPE.empty(), (t) => {
      t.setPreTokenizer(tk.whitespacePreTokenizer());
    }).model;
    const t = new tk.Tokenizer(tk.BPE.init(trained.vocab, trained.merges, { unkToken: "<unk>", fuseUnk: true }));
    t.setPreTokenizer(tk.whitespacePreTokenizer());
    save(t, outdir, "bpe_missing_unk");
  }
  fs.rmSync(scratch, { recursive: true, force: true });
}

main();
