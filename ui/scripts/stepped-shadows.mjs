// Prints a blurred box shadow as layers without blur, for the theme in src/styles/index.css.
// WebKitGTK paints the window without compositing on the CPU, and there a blurred shadow is
// blurred again on every repaint it lies under (tens of ms a frame for the composer's); layers
// without blur are plain fills. Each layer is a spread of the shadow's box; together they follow
// the Gaussian falloff of the blur in steps of `step` px, so the look stays the same.
// Usage: node scripts/stepped-shadows.mjs "0 10px 30px #3d332914" [step px]
const [spec, stepArg] = process.argv.slice(2);
const match = /^(-?[\d.]+)(?:px)? (-?[\d.]+)(?:px)? ([\d.]+)px #([0-9a-f]{6})([0-9a-f]{2})$/i.exec(
  spec ?? "",
);
if (!match) {
  console.error('usage: stepped-shadows.mjs "<x> <y> <blur>px #rrggbbaa" [step]');
  process.exit(2);
}
const [x, y, blur] = match.slice(1, 4).map(Number);
const rgb = match[4].match(/../g).map((h) => parseInt(h, 16));
const alpha = parseInt(match[5], 16) / 255;
const sigma = blur / 2;
const step = Number(stepArg ?? Math.max(1, Math.round(sigma / 4)));

// The normal distribution's CDF (Abramowitz and Stegun 7.1.26, |error| < 1.5e-7).
function phi(z) {
  const t = 1 / (1 + (0.3275911 * Math.abs(z)) / Math.SQRT2);
  const poly =
    t *
    (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const erf = 1 - poly * Math.exp(-(z * z) / 2);
  return z >= 0 ? (1 + erf) / 2 : (1 - erf) / 2;
}

// Edges from -2 sigma to +2 sigma around the shadow box's edge; the layer with spread e[k+1]
// covers every distance below it, so between e[k] and e[k+1] the layers k.. show, composited.
const edges = [];
for (let e = -2 * sigma; e < 2 * sigma + step / 2; e += step) {
  edges.push(Math.round(e * 100) / 100);
}
const target = (k) =>
  k >= edges.length - 1 ? 0 : alpha * (1 - phi((edges[k] + edges[k + 1]) / 2 / sigma));
const hidden = Math.max(Math.abs(x), Math.abs(y));
const layers = [];
for (let k = 0; k < edges.length - 1; k++) {
  const spread = edges[k + 1];
  const own = 1 - (1 - target(k)) / (1 - target(k + 1));
  // A layer no larger than the offset lies under the box on every side.
  if (spread <= -hidden || own < 0.0005) {
    continue;
  }
  layers.push(`${x}px ${y}px 0 ${spread}px rgb(${rgb.join(" ")} / ${own.toFixed(4)})`);
}
console.log(layers.join(",\n"));
