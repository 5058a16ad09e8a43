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

  // A reply too large for the channel waits in the shell for this page, in parts,
  // each handed out once; they are read at once, before the shell gives up on them,
  // a few at a time, and parsed as one body.
  const kPartsInFlight = 4;
  function parkedBody(ids) {
    let failure = null;
    const read = (id) => {
      const part = fetch(new URL('/.reply/' + id, location.href), { cache: 'no-store' }).then((r) => {
        if (!r.ok) throw 'the reply could not be read (' + r.status + ')';
        return r.arrayBuffer();
      }).catch((e) => {
        failure = failure || String(e);
        throw failure;
      });
      part.catch(() => {});  // parts still in flight when an earlier one failed
      return part;
    };
    const pending = ids.slice(0, kPartsInFlight).map(read);
    let next = pending.length;
    const body = new ReadableStream({
      async pull(controller) {
        if (!pending.length) {
          controller.close();
          return;
        }
        const part = await pending.shift();
        if (next < ids.length) pending.push(read(ids[next++]));
        controller.enqueue(new Uint8Array(part));
      },
    });
    return new Response(body).json().catch((e) => {
      throw failure || e;
    });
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

  // The shell hands every event's payload over as JSON text. Each handler gets the
  // text as payloadText and the value as payload, parsed on first use and shared, so a
  // listener that passes the text on (to a worker) costs this thread no parse.
  function deliver(event, ids, text) {
    let parsed = false;
    let value;
    const payloadOf = () => {
      if (!parsed) {
        value = JSON.parse(text);
        parsed = true;
      }
      return value;
    };
    for (const id of ids) {
      const h = handlers.get(id);
      if (!h) continue;
      try {
        h({ event, id, payloadText: text, get payload() { return payloadOf(); } });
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
