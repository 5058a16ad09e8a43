import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

// jsdom has no layout: the virtualised tables measure with ResizeObserver.
class NoopResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
(globalThis as unknown as { ResizeObserver: unknown }).ResizeObserver ??= NoopResizeObserver;

// ...and sizes its scroll box from clientWidth/clientHeight, which jsdom leaves at 0.
if (typeof HTMLElement !== 'undefined') {
  const box = (size: number) => ({
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains('vtable-body') ? size : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', box(600));
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', box(800));
}

// No canvas in jsdom; the matrix screen saver draws nothing there.
if (typeof HTMLCanvasElement !== 'undefined') HTMLCanvasElement.prototype.getContext = (() => null) as never;

afterEach(() => {
  if (typeof window === 'undefined') return;
  cleanup();
  window.localStorage.clear();
  delete (window as { __HALVANE__?: unknown }).__HALVANE__;
});

// xterm.js asks for the device pixel ratio's media query.
if (typeof window !== 'undefined' && !window.matchMedia) {
  window.matchMedia = ((query: string) => ({
    matches: false, media: query, onchange: null,
    addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {}, dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
}
