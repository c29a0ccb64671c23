// The descriptors that face-api's own network gives for face chips, computed
// by the package's bundled TensorFlow.js on its CPU back end: the reference
// the converted network is checked against. Test time only.
//
// Usage: node face_api_reference.mjs PACKAGE_DIR CHIPS.f32 OUT.f32
//   CHIPS.f32: chips of 150 x 150 RGB values 0..255 as little-endian float32,
//   rows of pixels (red, green, blue), one chip after another;
//   OUT.f32: 128 float32 per chip, in the same order.
import fs from 'node:fs';
import path from 'node:path';

const [packageDir, chipsPath, outPath] = process.argv.slice(2);
if (!outPath) {
  console.error('usage: node face_api_reference.mjs PACKAGE_DIR CHIPS.f32 OUT.f32');
  process.exit(2);
}

// The bundle is built for browsers: under Node it would take Node's
// utilities from an empty stand-in, so it is loaded as if no Node were there
// and then given a plain platform of its own.
const nodeProcess = globalThis.process;
globalThis.process = undefined;
const faceapi = await import(path.join(packageDir, 'dist', 'face-api.esm.js'));
globalThis.process = nodeProcess;
faceapi.env.setEnv(faceapi.env.createNodejsEnv());
const { tf } = faceapi;
tf.env().setPlatform('plain', {
  fetch: (url, init) => fetch(url, init),
  now: () => performance.now(),
  encode: (text) => new TextEncoder().encode(text),
  decode: (bytes, encoding) => new TextDecoder(encoding).decode(bytes),
  isTypedArray: (a) => ArrayBuffer.isView(a) && !(a instanceof DataView),
});
await tf.setBackend('cpu');
await tf.ready();

const modelDir = path.join(packageDir, 'model');
const manifest = JSON.parse(fs.readFileSync(path.join(modelDir, 'face_recognition_model-weights_manifest.json')));
const shards = manifest[0].paths.map((p) => fs.readFileSync(path.join(modelDir, p)));
const bytes = Buffer.concat(shards);
const weights = tf.io.decodeWeights(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength),
  manifest[0].weights);
faceapi.nets.faceRecognitionNet.loadFromWeightMap(weights);

const side = 150;
const chipValues = side * side * 3;
const raw = fs.readFileSync(chipsPath);
const chips = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.byteLength));
if (chips.length % chipValues !== 0) {
  console.error(`${chipsPath}: ${chips.length} values is not a whole number of chips`);
  process.exit(1);
}
const out = new Float32Array((chips.length / chipValues) * 128);
for (let k = 0; k * chipValues < chips.length; k += 1) {
  const chip = tf.tensor3d(chips.subarray(k * chipValues, (k + 1) * chipValues), [side, side, 3], 'float32');
  const descriptor = await faceapi.nets.faceRecognitionNet.computeFaceDescriptor(chip);
  out.set(descriptor, k * 128);
  chip.dispose();
}
fs.writeFileSync(outPath, Buffer.from(out.buffer));
