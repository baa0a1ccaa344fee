// The scripted stand-in for the shell's `window.corvanta` used by the browser check.
// `installFakeBridge` runs inside the page before any page script (Playwright serialises it),
// so it must stay self-contained: no imports, no outside names.
//
// scenario = {
//   answers: { [cmd]: value | { __error: "text" } | { __echo: "argKey" } },  // unknown commands reject
//   delays:  { [cmd]: ms },                              // answer later (a never-answered load: a huge delay)
//   focused, visible: booleans for the window queries,
//   localFiles: { [path]: "data:..." },                   // what localFileUrl gives for those paths
// }
// In the page, window.__fake offers calls (every command run), emit(event, payload),
// dragDrop(e), answer(cmd, value), listenerCount(event) and notifications.
export function installFakeBridge(scenario) {
  const answers = { ...(scenario.answers || {}) };
  const delays = scenario.delays || {};
  const listeners = new Map();
  const dragHandlers = new Set();
  const calls = [];
  const notifications = [];
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  const bridge = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: copy(args) });
      if (!(cmd in answers)) return Promise.reject(`unknown command \`${cmd}\``);
      const a = answers[cmd];
      const settle = () => {
        if (a && typeof a === "object" && "__error" in a) return Promise.reject(a.__error);
        if (a && typeof a === "object" && "__echo" in a) return Promise.resolve(copy(args[a.__echo]));
        return Promise.resolve(copy(a));
      };
      const ms = delays[cmd];
      return ms ? new Promise((r) => setTimeout(r, ms)).then(settle) : settle();
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    // The browser knows no file scheme of the shell's: a screen hands in the pictures it shows.
    localFileUrl: (path) =>
      (scenario.localFiles && scenario.localFiles[path]) || `corvanta-file://localhost/${encodeURIComponent(path)}`,
    openDialog: () => Promise.resolve(null),
    notification: {
      isPermissionGranted: () => Promise.resolve(true),
      requestPermission: () => Promise.resolve("granted"),
      show: (o) => notifications.push({ title: o.title, body: o.body }),
    },
    window: {
      isFocused: () => Promise.resolve(scenario.focused !== false),
      isVisible: () => Promise.resolve(scenario.visible !== false),
    },
    clipboard: { writeText: () => Promise.resolve() },
    onDragDrop(h) {
      dragHandlers.add(h);
      return Promise.resolve(() => dragHandlers.delete(h));
    },
  };
  Object.defineProperty(window, "corvanta", { value: Object.freeze(bridge), enumerable: false });
  Object.defineProperty(window, "__fake", {
    value: {
      calls,
      notifications,
      emit(event, payload) {
        for (const h of [...(listeners.get(event) || [])]) h(copy(payload));
      },
      dragDrop(e) {
        for (const h of [...dragHandlers]) h(e);
      },
      answer(cmd, value) {
        answers[cmd] = value;
      },
      listenerCount: (event) => (listeners.get(event) ? listeners.get(event).size : 0),
    },
  });
}
