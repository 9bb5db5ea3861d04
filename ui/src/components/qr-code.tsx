import qrcode from "qrcode-generator";

// The module grid of one QR symbol: `size` × `size` modules, row-major, true for dark.
export interface QrMatrix {
  size: number;
  dark: boolean[];
}

// The text as UTF-8 bytes in byte mode, error correction L, the smallest version that holds it.
// Throws when the text is too long for any version.
export function qrMatrix(text: string): QrMatrix {
  // The encoder's byte mode takes one byte per character code, so the UTF-8 bytes go in as a
  // string of codes 0-255.
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const byte of bytes) {
    binary += String.fromCharCode(byte);
  }
  const symbol = qrcode(0, "L");
  symbol.addData(binary, "Byte");
  symbol.make();
  const size = symbol.getModuleCount();
  const dark: boolean[] = [];
  for (let row = 0; row < size; row++) {
    for (let col = 0; col < size; col++) {
      dark.push(symbol.isDark(row, col));
    }
  }
  return { size, dark };
}

// The two paths of the image: one unit square per module, all light ones in the first, all dark
// ones in the second.
export function qrPaths(matrix: QrMatrix): { light: string; dark: string } {
  const light: string[] = [];
  const dark: string[] = [];
  for (let row = 0; row < matrix.size; row++) {
    for (let col = 0; col < matrix.size; col++) {
      (matrix.dark[row * matrix.size + col] ? dark : light).push(`M${col} ${row}h1v1h-1z`);
    }
  }
  return { light: light.join(""), dark: dark.join("") };
}

export interface QrCodeProps {
  value: string;
  size?: number;
  label?: string;
}

// A QR code drawn as a vector image whose view box is exactly the module grid (no quiet zone:
// the caller's box gives the margin).
export function QrCode({ value, size = 148, label }: QrCodeProps) {
  const matrix = qrMatrix(value);
  const paths = qrPaths(matrix);
  return (
    <svg
      role="img"
      aria-label={label}
      width={size}
      height={size}
      viewBox={`0 0 ${matrix.size} ${matrix.size}`}
      shapeRendering="crispEdges"
      data-testid="qr-code"
    >
      <path fill="#ffffff" d={paths.light} />
      <path fill="#4A3B2D" d={paths.dark} />
    </svg>
  );
}
