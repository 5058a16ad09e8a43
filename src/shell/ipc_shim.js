// Injected at document start into the top frame of every page of the asset scheme.
// window.__HALVANE__ is the page's only way to the back end: invoke() sends a call
// as JSON text over the "halvane" script-message channel and resolves with the
// command's result or rejects with its error message; listen() registers for events.
(() => {
  'use strict';
  if (window.__HALVANE__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvane;
  if (!channel) return;

  const base64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };

  function invoke(cmd, args) {
    const message = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message.raw = base64(bytes);
    } else {
      message.args = args === undefined ? {} : args;
    }
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(text).then((reply) => {
      const r = JSON.parse(reply);
      if (!r.ok) throw r.error;
      return 'body' in r ? parkedBody(r.body) : r.value;
    });
  }

  // A reply too large for the channel waits in the shell for this page, once; it is
  // read at once, before the shell gives up on it.
  async function parkedBody(id) {
    const response = await fetch(new URL('/.reply/' + id, location.href), { cache: 'no-store' });
    if (!response.ok) throw 'the reply could not be read (' + response.status + ')';
    return response.json();
  }

  const handlers = new Map();
  async function listen(event, handler) {
    const id = await invoke('shell:event|listen', { event });
    handlers.set(id, handler);
    return () => {
      handlers.delete(id);
      return invoke('shell:event|unlisten', { event, eventId: id });
    };
  }
  const emit = (event, payload) => invoke('shell:event|emit', { event, payload });
  const emitTo = (target, event, payload) => invoke('shell:event|emit_to', { target, event, payload });

  function deliver(event, ids, payload) {
    for (const id of ids) {
      const h = handlers.get(id);
      if (!h) continue;
      try {
        h({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Elements marked data-halvane-drag-region behave as a title bar: a double click
  // toggles maximise; a press asks to move the window.
  document.addEventListener('mousedown', (e) => {
    const region = e.target instanceof Element && e.target.closest('[data-halvane-drag-region]');
    if (!region || e.button !== 0) return;
    if (e.detail === 2) invoke('shell:window|toggle_maximize').catch(() => {});
    else invoke('shell:window|start_dragging').catch(() => {});
  });

  const api = Object.freeze({ invoke, listen, emit, emitTo });
  Object.defineProperty(window, '__HALVANE__', { value: api });
  Object.defineProperty(window, '__HALVANE_DELIVER__', { value: deliver });
})();
