// Drawing the session's picture: frame events carry changed rectangles as RGBA rows in
// base64; desktop-size events start a new picture of a new generation.

export interface FrameRect { x: number; y: number; width: number; height: number; data: string }
export interface FrameEvent { generation: number; full: boolean; frames: FrameRect[] }
export interface DesktopSize { width: number; height: number; generation: number }
export interface PointerEvent_ {
  kind: 'default' | 'hidden' | 'position' | 'bitmap';
  x: number | null; y: number | null; width: number | null; height: number | null;
  hotspot_x: number | null; hotspot_y: number | null; data: string | null;
}

/** The rectangle's pixels, opaque: the desktop's alpha bytes carry no meaning. */
export function rectPixels(r: FrameRect): Uint8ClampedArray | null {
  const s = atob(r.data);
  if (s.length !== r.width * r.height * 4 || r.width === 0 || r.height === 0) return null;
  const px = new Uint8ClampedArray(s.length);
  for (let i = 0; i < s.length; i += 4) {
    px[i] = s.charCodeAt(i);
    px[i + 1] = s.charCodeAt(i + 1);
    px[i + 2] = s.charCodeAt(i + 2);
    px[i + 3] = 255;
  }
  return px;
}

export interface Surface {
  put(px: Uint8ClampedArray, x: number, y: number, width: number, height: number): void;
}

/**
 * Applies frame events of the current generation; a frame of an older generation (sent
 * before a reactivation) is dropped. Answers the number of rectangles drawn.
 */
export function applyFrame(surface: Surface, e: FrameEvent, generation: number, desktopW: number, desktopH: number): number {
  if (e.generation !== generation) return 0;
  let drawn = 0;
  for (const r of e.frames) {
    if (r.x + r.width > desktopW || r.y + r.height > desktopH) continue;
    const px = rectPixels(r);
    if (!px) continue;
    surface.put(px, r.x, r.y, r.width, r.height);
    drawn++;
  }
  return drawn;
}
