// window.corvanta: the page's one door to the shell. Injected at document start into the top
// frame of the app's own page. Calls leave as JSON text; answers and events come back as
// JSON text and are parsed here, so nothing from the network is ever run as script.
// The marks between at-signs are filled in by the shell, as JSON string literals.
(() => {
  "use strict";
  const KEY = @KEY@;
  const LOCAL_FILE_PREFIX = @LOCAL_FILE_PREFIX@;
  const DELIVER = Symbol.for(@DELIVER_SYMBOL@);
  const DRAG = @DRAG_CHANNEL@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[@HANDLER@];
  if (!handler || window.corvanta !== undefined) return;

  // Taken now: page code that replaces these later changes nothing here.
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  const report = (e) => setTimeout(() => { throw e; });

  const asText = (e) => (typeof e === "string" ? e : String((e && e.message) || e));

  function send(kind, name, args) {
    let text;
    try {
      text = stringify({ key: KEY, kind, name, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return post(text).then(
      (answer) => {
        const a = parse(answer);
        if (a.ok) return parse(a.value);
        throw a.error;
      },
      (e) => { throw asText(e); });
  }

  const listeners = new Map();  // event name -> Set of wrappers
  // The shell keeps the events of the start (the ready toast among them) until the page
  // listens: told one task after the first listen, so that listeners made together all
  // get them.
  let wanted = false;
  function subscribe(name, handler) {
    if (typeof handler !== "function") return Promise.reject("the handler must be a function");
    if (!wanted) {
      wanted = true;
      setTimeout(() => send("shell", "events.wanted").catch(report));
    }
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload) => handler(payload);  // one entry per call, so the same handler may listen twice
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  function deliver(key, batch) {
    if (key !== KEY) return;
    const items = parse(batch);
    for (let i = 0; i + 1 < items.length; i += 2) {
      const set = listeners.get(items[i]);
      if (!set || set.size === 0) continue;
      let payload;
      try {
        payload = parse(items[i + 1]);
      } catch (e) {
        report(e);
        continue;
      }
      for (const entry of [...set]) {
        try {
          entry(payload);
        } catch (e) {
          report(e);
        }
      }
    }
  }

  const bridge = {
    invoke: (cmd, args) => send("invoke", String(cmd), args),
    listen: (event, handler) =>
      typeof event === "string" && event !== DRAG ? subscribe(event, handler) : Promise.reject("invalid event name"),
    localFileUrl: (path) => LOCAL_FILE_PREFIX + encode(String(path)),
    openDialog: (o) => {
      const options = { multiple: !!(o && o.multiple), directory: !!(o && o.directory) };
      if (o && typeof o.title === "string") options.title = o.title;
      return send("shell", "dialog.open", options);
    },
    notification: Object.freeze({
      isPermissionGranted: () => send("shell", "notification.isPermissionGranted"),
      requestPermission: () => send("shell", "notification.requestPermission"),
      show: (o) => {
        send("shell", "notification.show", { title: String(o?.title ?? ""), body: String(o?.body ?? "") }).catch(() => {});
      },
    }),
    window: Object.freeze({
      isFocused: () => send("shell", "window.isFocused"),
      isVisible: () => send("shell", "window.isVisible"),
    }),
    clipboard: Object.freeze({
      writeText: (text) => send("shell", "clipboard.writeText", { text: String(text) }).then(() => undefined),
    }),
    onDragDrop: (h) => subscribe(DRAG, h),
  };
  Object.defineProperty(bridge, DELIVER, { value: deliver });
  Object.defineProperty(window, "corvanta", { value: Object.freeze(bridge), enumerable: true });
})();
