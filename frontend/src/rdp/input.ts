// The desktop canvas's input as the RDP session takes it: keys as scan codes (set 1,
// with the extended flag of the E0 keys), pointer positions in desktop pixels, buttons
// and wheel turns in RDP's units.

export interface ScanCode { scancode: number; extended: boolean }

const BASIC: Record<string, number> = {
  Escape: 0x01, Digit1: 0x02, Digit2: 0x03, Digit3: 0x04, Digit4: 0x05, Digit5: 0x06, Digit6: 0x07, Digit7: 0x08,
  Digit8: 0x09, Digit9: 0x0a, Digit0: 0x0b, Minus: 0x0c, Equal: 0x0d, Backspace: 0x0e, Tab: 0x0f,
  KeyQ: 0x10, KeyW: 0x11, KeyE: 0x12, KeyR: 0x13, KeyT: 0x14, KeyY: 0x15, KeyU: 0x16, KeyI: 0x17, KeyO: 0x18, KeyP: 0x19,
  BracketLeft: 0x1a, BracketRight: 0x1b, Enter: 0x1c, ControlLeft: 0x1d,
  KeyA: 0x1e, KeyS: 0x1f, KeyD: 0x20, KeyF: 0x21, KeyG: 0x22, KeyH: 0x23, KeyJ: 0x24, KeyK: 0x25, KeyL: 0x26,
  Semicolon: 0x27, Quote: 0x28, Backquote: 0x29, ShiftLeft: 0x2a, Backslash: 0x2b,
  KeyZ: 0x2c, KeyX: 0x2d, KeyC: 0x2e, KeyV: 0x2f, KeyB: 0x30, KeyN: 0x31, KeyM: 0x32,
  Comma: 0x33, Period: 0x34, Slash: 0x35, ShiftRight: 0x36, NumpadMultiply: 0x37, AltLeft: 0x38, Space: 0x39, CapsLock: 0x3a,
  F1: 0x3b, F2: 0x3c, F3: 0x3d, F4: 0x3e, F5: 0x3f, F6: 0x40, F7: 0x41, F8: 0x42, F9: 0x43, F10: 0x44,
  NumLock: 0x45, ScrollLock: 0x46, Numpad7: 0x47, Numpad8: 0x48, Numpad9: 0x49, NumpadSubtract: 0x4a,
  Numpad4: 0x4b, Numpad5: 0x4c, Numpad6: 0x4d, NumpadAdd: 0x4e, Numpad1: 0x4f, Numpad2: 0x50, Numpad3: 0x51,
  Numpad0: 0x52, NumpadDecimal: 0x53, IntlBackslash: 0x56, F11: 0x57, F12: 0x58, IntlRo: 0x73, IntlYen: 0x7d,
};

const EXTENDED: Record<string, number> = {
  NumpadEnter: 0x1c, ControlRight: 0x1d, NumpadDivide: 0x35, PrintScreen: 0x37, AltRight: 0x38,
  Home: 0x47, ArrowUp: 0x48, PageUp: 0x49, ArrowLeft: 0x4b, ArrowRight: 0x4d, End: 0x4f, ArrowDown: 0x50,
  PageDown: 0x51, Insert: 0x52, Delete: 0x53, MetaLeft: 0x5b, MetaRight: 0x5c, ContextMenu: 0x5d,
  // Korean keyboards: the Hangul/English and Hanja keys.
  Lang1: 0x72, Lang2: 0x71,
};

/** The scan code of a physical key (KeyboardEvent.code), or null for keys RDP has no code for. */
export function scanCodeOf(code: string): ScanCode | null {
  if (code in BASIC) return { scancode: BASIC[code], extended: false };
  if (code in EXTENDED) return { scancode: EXTENDED[code], extended: true };
  return null;
}

/**
 * The keys held down on the canvas, so that leaving it (focus lost, tab switched)
 * releases them on the server instead of leaving them stuck.
 */
export class HeldKeys {
  private held = new Map<string, ScanCode>();
  press(code: string, sc: ScanCode): void {
    this.held.set(code, sc);
  }
  release(code: string): void {
    this.held.delete(code);
  }
  /** Every held key, emptied. */
  releaseAll(): ScanCode[] {
    const all = [...this.held.values()];
    this.held.clear();
    return all;
  }
}

export interface Box { left: number; top: number; width: number; height: number }

/**
 * A point of the page over the canvas, in desktop pixels inside the desktop. The
 * canvas's first and last page pixels are the desktop's first and last pixels whatever
 * the scale, so a desktop shown smaller than it is keeps its edges (a taskbar at the
 * bottom row) within reach; unscaled, page pixels are desktop pixels.
 */
export function desktopPoint(clientX: number, clientY: number, box: Box, desktopW: number, desktopH: number): { x: number; y: number } {
  const axis = (v: number, start: number, size: number, desktop: number) => {
    if (desktop <= 1) return 0;
    // Not laid out (no size): page pixels as desktop pixels.
    const d = size > 1 ? Math.round(((v - start) * (desktop - 1)) / (size - 1)) : Math.floor(v - start);
    return Math.min(Math.max(d, 0), desktop - 1);
  };
  return { x: axis(clientX, box.left, box.width, desktopW), y: axis(clientY, box.top, box.height, desktopH) };
}

/** Ctrl+Alt+Del as the server takes it: the three keys pressed in turn, then let go in reverse. */
export function ctrlAltDel(): (ScanCode & { pressed: boolean })[] {
  const keys = [scanCodeOf('ControlLeft')!, scanCodeOf('AltLeft')!, scanCodeOf('Delete')!];
  return [...keys.map((k) => ({ ...k, pressed: true })), ...[...keys].reverse().map((k) => ({ ...k, pressed: false }))];
}

/** The RDP button of a DOM mouse button: left 0, middle 1, right 2; others are not sent. */
export function rdpButton(domButton: number): number | null {
  return domButton === 0 || domButton === 1 || domButton === 2 ? domButton : null;
}

export const WHEEL_NOTCH = 120;

/**
 * Wheel turns: the page's scroll amounts gathered into whole notches of 120, up
 * positive as RDP counts it (the page counts down positive). What is left over after
 * the whole notches is kept for the next event, so no turn of the wheel is lost.
 *
 * The web view reports a wheel's own notches as `wheelDeltaY` (120 a notch, up
 * positive), whatever number of pixels it scrolls the page for one; that count is taken
 * where it is given. Without it (smooth scrolling devices, other engines) the pixel,
 * line or page amount stands in, 100 pixels, 3 lines or a page to a notch.
 */
export class WheelGatherer {
  private rest = 0;
  /** `deltaMode` 0 pixels, 1 lines, 2 pages; answers the notches to send, each ±120. */
  add(deltaY: number, deltaMode: number, wheelDeltaY?: number): number[] {
    let units: number;
    if (typeof wheelDeltaY === 'number' && Number.isFinite(wheelDeltaY) && wheelDeltaY !== 0) units = wheelDeltaY;
    else {
      const perNotch = deltaMode === 0 ? 100 : deltaMode === 1 ? 3 : 1;
      units = (-deltaY * WHEEL_NOTCH) / perNotch;
    }
    if (!Number.isFinite(units)) return [];
    this.rest += units;
    // A hair of slack: amounts that add up to a notch count as one despite rounding.
    const whole = Math.trunc((this.rest + Math.sign(this.rest) * 1e-6) / WHEEL_NOTCH);
    this.rest -= whole * WHEEL_NOTCH;
    const out: number[] = [];
    for (let i = 0; i < Math.min(Math.abs(whole), 10); i++) out.push(whole > 0 ? WHEEL_NOTCH : -WHEEL_NOTCH);
    return out;
  }
}

/** The desktop size for a viewport: even width, both within what the server takes. */
export function desktopSizeFor(width: number, height: number): { width: number; height: number } {
  let w = Math.min(Math.max(Math.floor(width), 200), 8192);
  if (w % 2) w -= 1;
  const h = Math.min(Math.max(Math.floor(height), 200), 8192);
  return { width: w, height: h };
}
