// The peer of rastik's neural recogniser in bench/rastik_wer: the same Moonshine model run by
// ONNX Runtime (onnxruntime-node), one thread, greedy decoding as the model's own package does
// it (start token 1, end token 2, at most 6 tokens per second of audio, the encoder's cache taken
// from the first step). Audio comes as 16 kHz mono 16-bit WAV files; each is cut into pieces of
// at most 30 s, the longest the model takes in.
//
//   node moonshine_ort.mjs MODEL_DIR OUT_TEXT FILE.wav...
// writes one transcript line per file to OUT_TEXT.
import fs from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.env.ORT_NODE_MODULES ? process.env.ORT_NODE_MODULES + "/" : import.meta.url);
const ort = require("onnxruntime-node");

const [modelDir, outPath, ...files] = process.argv.slice(2);
const vocab = fs.readFileSync(`${modelDir}/tokens.txt`, "utf8").split("\n");
const opts = { intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: "sequential" };
const encoder = await ort.InferenceSession.create(`${modelDir}/encoder_model.onnx`, opts);
const decoder = await ort.InferenceSession.create(`${modelDir}/decoder_model_merged.onnx`, opts);

function decode(ids) {
  const bytes = [];
  for (const id of ids) {
    const t = vocab[id] ?? "";
    const m = /^<0x([0-9A-F]{2})>$/.exec(t);
    if (m) bytes.push(parseInt(m[1], 16));
    else bytes.push(...Buffer.from(t, "utf8"));
  }
  return Buffer.from(bytes).toString("utf8").replaceAll("\u2581", " ").trim();
}

async function generate(audio) {
  const maxLen = Math.trunc((audio.length / 16000) * 6);
  const enc = await encoder.run({ input_values: new ort.Tensor("float32", audio, [1, audio.length]) });
  const past = {};
  for (let i = 0; i < 6; i++)
    for (const a of ["decoder", "encoder"])
      for (const b of ["key", "value"])
        past[`past_key_values.${i}.${a}.${b}`] = new ort.Tensor("float32", new Float32Array(0), [0, 8, 1, 36]);
  const tokens = [1];
  for (let i = 0; i < maxLen; i++) {
    const out = await decoder.run({
      input_ids: new ort.Tensor("int64", BigInt64Array.from([BigInt(tokens[tokens.length - 1])]), [1, 1]),
      encoder_hidden_states: enc.last_hidden_state,
      use_cache_branch: new ort.Tensor("bool", [i > 0], [1]),
      ...past,
    });
    const logits = out.logits.data;
    const v = out.logits.dims[2];
    let best = 0;
    for (let k = 1; k < v; k++) if (logits[k] > logits[best]) best = k;
    tokens.push(best);
    if (best === 2) break;
    for (const key of Object.keys(past)) {
      if (i === 0 || key.includes("decoder")) past[key] = out[key.replace("past_key_values", "present")];
    }
  }
  return decode(tokens.slice(1).filter((t) => t !== 2));
}

const lines = [];
for (const file of files) {
  const buf = fs.readFileSync(file);
  // The data chunk of a RIFF WAV file.
  let at = 12, data = null;
  while (at + 8 <= buf.length) {
    const id = buf.toString("ascii", at, at + 4), size = buf.readUInt32LE(at + 4);
    if (id === "fmt " && (buf.readUInt16LE(at + 10) !== 1 || buf.readUInt32LE(at + 12) !== 16000 || buf.readUInt16LE(at + 22) !== 16))
      throw new Error(`${file}: not 16 kHz mono 16-bit`);
    if (id === "data") { data = buf.subarray(at + 8, Math.min(buf.length, at + 8 + size)); break; }
    at += 8 + size + (size & 1);
  }
  if (!data) throw new Error(`${file}: no audio data`);
  const pcm = new Int16Array(data.buffer.slice(data.byteOffset, data.byteOffset + (data.length & ~1)));
  const audio = Float32Array.from(pcm, (s) => s / 32768);
  const parts = [];
  for (let at = 0; at < audio.length; at += 30 * 16000) {
    const piece = audio.subarray(at, Math.min(audio.length, at + 30 * 16000));
    if (piece.length >= 1600) parts.push(await generate(piece));
  }
  lines.push(parts.join(" ").replace(/\s+/g, " ").trim());
}
fs.writeFileSync(outPath, lines.join("\n") + "\n");
