import { describe, expect, it } from 'vitest';
import { applyFrame, rectPixels, type FrameEvent } from '../src/rdp/frames';
import { desktopPoint, desktopSizeFor, HeldKeys, rdpButton, scanCodeOf, WheelGatherer } from '../src/rdp/input';

describe('desktop key mapping', () => {
  it.each([
    ['KeyA', 0x1e, false], ['KeyQ', 0x10, false], ['Digit0', 0x0b, false], ['Enter', 0x1c, false], ['NumpadEnter', 0x1c, true],
    ['ControlLeft', 0x1d, false], ['ControlRight', 0x1d, true], ['AltRight', 0x38, true], ['ArrowUp', 0x48, true],
    ['Numpad8', 0x48, false], ['Delete', 0x53, true], ['NumpadDecimal', 0x53, false], ['MetaLeft', 0x5b, true],
    ['F12', 0x58, false], ['Lang1', 0x72, true], ['Lang2', 0x71, true], ['Slash', 0x35, false], ['NumpadDivide', 0x35, true],
  ])('%s is scan code %i (extended %s)', (code, scancode, extended) => {
    expect(scanCodeOf(code)).toEqual({ scancode, extended });
  });

  it('has no code for keys the desktop cannot take', () => {
    expect(scanCodeOf('Fn')).toBeNull();
    expect(scanCodeOf('')).toBeNull();
  });

  it('releases every held key once when the canvas loses the keyboard', () => {
    const h = new HeldKeys();
    h.press('ShiftLeft', { scancode: 0x2a, extended: false });
    h.press('KeyA', { scancode: 0x1e, extended: false });
    h.release('KeyA');
    h.press('AltRight', { scancode: 0x38, extended: true });
    expect(h.releaseAll()).toEqual([{ scancode: 0x2a, extended: false }, { scancode: 0x38, extended: true }]);
    expect(h.releaseAll()).toEqual([]);
  });
});

describe('desktop mouse mapping', () => {
  const box = { left: 100, top: 50, width: 512, height: 384 };
  it.each([
    [100, 50, 0, 0],
    [356, 242, 513, 385], // the middle of a canvas shown at half size
    [611, 433, 1023, 767], // its last page pixel is the desktop's last pixel
    [611.9, 433.9, 1023, 767],
    [40, 10, 0, 0], // outside: clamped into the desktop
    [2000, 2000, 1023, 767],
  ])('page point (%f, %f) is desktop (%i, %i)', (cx, cy, x, y) => {
    expect(desktopPoint(cx, cy, box, 1024, 768)).toEqual({ x, y });
  });

  it.each([
    // A 1024x768 desktop fitted into tabs of a 1400x900 and a 1100x700 window.
    [{ left: 188, top: 161, width: 964, height: 723 }],
    [{ left: 168, top: 161, width: 697.3, height: 523 }],
    // Unscaled.
    [{ left: 20, top: 40, width: 1024, height: 768 }],
  ])('reaches the desktop\'s edges from the canvas\'s edge pixels and keeps every step within a page pixel: %o', (b) => {
    const last = (start: number, size: number) => Math.ceil(start + size) - 1;
    expect(desktopPoint(b.left, b.top, b, 1024, 768)).toEqual({ x: 0, y: 0 });
    expect(desktopPoint(last(b.left, b.width), last(b.top, b.height), b, 1024, 768)).toEqual({ x: 1023, y: 767 });
    const scale = 768 / b.height;
    for (let y = b.top; y < b.top + b.height; y++) {
      const d = desktopPoint(b.left, y, b, 1024, 768).y;
      expect(Math.abs(d - (y - b.top) * scale)).toBeLessThanOrEqual(Math.max(scale, 1));
    }
    if (b.width === 1024) expect(desktopPoint(b.left + 321, b.top + 123, b, 1024, 768)).toEqual({ x: 321, y: 123 });
  });

  it('sends the three buttons RDP knows and nothing for the others', () => {
    expect([0, 1, 2, 3, 4].map(rdpButton)).toEqual([0, 1, 2, null, null]);
  });

  it('gathers wheel scrolls into notches of 120, up positive', () => {
    const w = new WheelGatherer();
    expect(w.add(40, 0)).toEqual([]);
    expect(w.add(60, 0)).toEqual([-120]); // 100 pixels down
    expect(w.add(-3, 1)).toEqual([120]); // three lines up
    expect(w.add(2, 2)).toEqual([-120, -120]); // two pages down
  });

  it('loses no notch of a wheel whose notch scrolls the page by some other number of pixels', () => {
    // The web view scrolls 93 pixels a notch and names the notch itself (wheelDeltaY -120).
    const counted = (events: [number, number | undefined][]) => {
      const w = new WheelGatherer();
      return events.flatMap(([dy, wd]) => w.add(dy, 0, wd)).reduce((a, b) => a + b, 0);
    };
    expect(counted(Array.from({ length: 14 }, () => [93, -120]))).toBe(-14 * 120);
    expect(counted(Array.from({ length: 14 }, () => [-93, 120]))).toBe(14 * 120);
    // Smooth scrolling in small steps: the remainder is carried, in both directions.
    expect(counted(Array.from({ length: 30 }, () => [-12, 36]))).toBe(9 * 120);
    expect(counted([[0, -60], [0, -60], [0, 60], [0, -60], [0, -60]])).toBe(-120);
    // Without the web view's count, 100 pixels to a notch, remainders carried too.
    expect(counted(Array.from({ length: 10 }, () => [30, undefined]))).toBe(-3 * 120);
  });

  it.each([
    [1023, 767, 1022, 767], [150, 120, 200, 200], [9001, 9000, 8192, 8192], [1280.6, 800.9, 1280, 800],
  ])('a %f x %f viewport asks for %i x %i', (w, h, ww, hh) => {
    expect(desktopSizeFor(w, h)).toEqual({ width: ww, height: hh });
  });
});

describe('desktop frames', () => {
  const rgba = (...px: number[]) => btoa(String.fromCharCode(...px));
  it('draws rectangles of the current generation, opaque, and drops the rest', () => {
    const puts: { px: number[]; x: number; y: number; w: number; h: number }[] = [];
    const surface = { put: (px: Uint8ClampedArray, x: number, y: number, w: number, h: number) => puts.push({ px: [...px], x, y, w, h }) };
    const e: FrameEvent = {
      generation: 1,
      full: false,
      frames: [
        { x: 0, y: 0, width: 1, height: 1, data: rgba(10, 20, 30, 0) },
        { x: 3, y: 1, width: 2, height: 1, data: rgba(1, 2, 3, 4, 5, 6, 7, 8) },
        { x: 4, y: 0, width: 2, height: 1, data: rgba(1, 2, 3, 4, 5, 6, 7, 8) }, // past the right edge
        { x: 0, y: 0, width: 2, height: 2, data: rgba(1, 2, 3, 4) }, // short data
      ],
    };
    expect(applyFrame(surface, e, 1, 5, 2)).toBe(2);
    expect(puts).toEqual([
      { px: [10, 20, 30, 255], x: 0, y: 0, w: 1, h: 1 },
      { px: [1, 2, 3, 255, 5, 6, 7, 255], x: 3, y: 1, w: 2, h: 1 },
    ]);
    expect(applyFrame(surface, { ...e, generation: 0 }, 1, 5, 2)).toBe(0);
    expect(rectPixels({ x: 0, y: 0, width: 0, height: 0, data: '' })).toBeNull();
  });
});
