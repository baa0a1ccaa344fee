import { describe, expect, it, vi } from "vitest";
import { api, errorText, on, subscribe } from ".";
import { createFakeBridge } from "../test/fakeBridge";
import { config } from "../test/fixtures";

describe("api wrappers", () => {
  const cfg = config();
  // [wrapper call, command, arguments as sent]
  const table: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ["getSelfDevice", () => api.getSelfDevice(), "get_self_device", {}],
    ["listDevices", () => api.listDevices(), "list_devices", {}],
    ["refreshProbe", () => api.refreshProbe(), "refresh_probe", {}],
    ["setDiscoverable", () => api.setDiscoverable(false), "set_discoverable", { discoverable: false }],
    ["addManualPeer", () => api.addManualPeer("10.0.0.9", 53318, "打印机"), "add_manual_peer", { ip: "10.0.0.9", port: 53318, name: "打印机" }],
    ["removeManualPeer", () => api.removeManualPeer("10.0.0.9", 53318), "remove_manual_peer", { ip: "10.0.0.9", port: 53318 }],
    ["requestPair", () => api.requestPair("d1"), "request_pair", { deviceId: "d1" }],
    ["confirmPair", () => api.confirmPair("p1", true), "confirm_pair", { pairId: "p1", accept: true }],
    ["untrustDevice", () => api.untrustDevice("d1"), "untrust_device", { deviceId: "d1" }],
    ["listTrustedDevices", () => api.listTrustedDevices(), "list_trusted_devices", {}],
    ["sendFiles", () => api.sendFiles(["/a", "/b"], "d1", 2097152), "send_files", { paths: ["/a", "/b"], targetId: "d1", chunkSize: 2097152 }],
    ["listTasks", () => api.listTasks(), "list_tasks", {}],
    ["deleteTask", () => api.deleteTask("f1"), "delete_task", { fileId: "f1" }],
    ["clearFinishedTasks", () => api.clearFinishedTasks(), "clear_finished_tasks", {}],
    ["expandPaths", () => api.expandPaths(["/dir"]), "expand_paths", { paths: ["/dir"] }],
    ["pauseTransfer", () => api.pauseTransfer("f1"), "pause_transfer", { fileId: "f1" }],
    ["resumeTransfer", () => api.resumeTransfer("f1"), "resume_transfer", { fileId: "f1" }],
    ["cancelTransfer", () => api.cancelTransfer("f1"), "cancel_transfer", { fileId: "f1" }],
    ["acceptIncoming", () => api.acceptIncoming("f1"), "accept_incoming", { fileId: "f1" }],
    ["rejectIncoming", () => api.rejectIncoming("f1"), "reject_incoming", { fileId: "f1" }],
    ["simulateDisconnect", () => api.simulateDisconnect(), "simulate_disconnect", {}],
    ["startSpeedTest", () => api.startSpeedTest("d1", 10), "start_speed_test", { deviceId: "d1", seconds: 10 }],
    ["cancelSpeedTest", () => api.cancelSpeedTest(), "cancel_speed_test", {}],
    ["listReceivedFiles", () => api.listReceivedFiles(), "list_received_files", {}],
    ["deleteReceivedRecord", () => api.deleteReceivedRecord("f1"), "delete_received_record", { fileId: "f1" }],
    ["revealInFolder", () => api.revealInFolder("/x/y.txt"), "reveal_in_folder", { path: "/x/y.txt" }],
    ["allowPreview", () => api.allowPreview("/x/y.png"), "allow_preview", { path: "/x/y.png" }],
    ["sendChat", () => api.sendChat("d1", "你好"), "send_chat", { peerId: "d1", text: "你好" }],
    ["sendTyping", () => api.sendTyping("d1"), "send_typing", { peerId: "d1" }],
    ["getChatHistory", () => api.getChatHistory("d1"), "get_chat_history", { peerId: "d1" }],
    ["clearChat", () => api.clearChat("d1"), "clear_chat", { peerId: "d1" }],
    ["connectChat", () => api.connectChat("d1"), "connect_chat", { peerId: "d1" }],
    ["getProtocolLogs", () => api.getProtocolLogs(), "get_protocol_logs", {}],
    ["clearProtocolLogs", () => api.clearProtocolLogs(), "clear_protocol_logs", {}],
    ["getConfig", () => api.getConfig(), "get_config", {}],
    ["setConfig", () => api.setConfig(cfg), "set_config", { config: cfg }],
  ];

  it("covers every command once", () => {
    expect(new Set(table.map((row) => row[2])).size).toBe(36);
    expect(Object.keys(api).sort()).toEqual(table.map((row) => row[0]).sort());
  });

  it.each(table)("%s sends %s with its keys in order", async (_name, run, cmd, args) => {
    const fake = createFakeBridge({ [cmd]: null });
    fake.install();
    await run();
    expect(fake.calls).toEqual([{ cmd, args }]);
    expect(Object.keys(fake.calls[0].args)).toEqual(Object.keys(args));
  });

  it("hands back the answer and rejects with the back end's text", async () => {
    const fake = createFakeBridge({ clear_finished_tasks: 3 });
    fake.fail("delete_task", "任务不存在");
    fake.install();
    await expect(api.clearFinishedTasks()).resolves.toBe(3);
    await expect(api.deleteTask("nope")).rejects.toBe("任务不存在");
  });

  it("rejects, without throwing, when the page runs without the bridge", async () => {
    await expect(api.getConfig()).rejects.toThrow("桌面通道不可用");
    await expect(on("toast", () => {})).rejects.toThrow("桌面通道不可用");
  });
});

describe("errorText", () => {
  it.each([
    ["分片大小只能是 1MB / 2MB / 4MB", "分片大小只能是 1MB / 2MB / 4MB"],
    [new Error("boom"), "boom"],
    [42, "42"],
    [null, "null"],
    [undefined, "undefined"],
  ])("%s reads %s", (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});

describe("on and subscribe", () => {
  it("on hands the payload alone to the handler", async () => {
    const fake = createFakeBridge();
    fake.install();
    const handler = vi.fn();
    const off = await on("chat-typing", handler);
    fake.emit("chat-typing", "cv-peer-0001");
    off();
    fake.emit("chat-typing", "cv-peer-0002");
    expect(handler.mock.calls).toEqual([["cv-peer-0001"]]);
  });

  it("releases subscriptions that complete after disposal", async () => {
    const fake = createFakeBridge();
    fake.install();
    const release = fake.holdListens();
    const toast = vi.fn();
    const dispose = subscribe({ toast, "peers-updated": vi.fn() });
    dispose();
    release();
    await Promise.resolve();
    await Promise.resolve();
    expect(fake.listenerCount("toast")).toBe(0);
    expect(fake.listenerCount("peers-updated")).toBe(0);
    fake.emit("toast", { level: "info", message: "不应收到" });
    expect(toast).not.toHaveBeenCalled();
  });

  it("runs no handler after disposal, even for events the shell delivers before the release takes effect", async () => {
    const fake = createFakeBridge();
    // The shell confirms subscriptions late, and an unsubscribe takes effect only later still.
    const lagging: Array<() => void> = [];
    const bridge = {
      ...fake.bridge,
      listen: (event: string, h: (payload: unknown) => void) =>
        fake.bridge.listen(event, h).then((unlisten) => () => void lagging.push(unlisten)),
    };
    Object.defineProperty(window, "corvanta", { value: bridge, configurable: true });
    const release = fake.holdListens();

    const toast = vi.fn();
    const dispose = subscribe({ toast });
    fake.emit("toast", { level: "info", message: "订阅确认前" });
    dispose();
    fake.emit("toast", { level: "info", message: "注销之后、确认之前" });
    release();
    await vi.waitFor(() => expect(lagging).toHaveLength(1));
    fake.emit("toast", { level: "info", message: "注销生效之前" });
    expect(toast.mock.calls).toEqual([[{ level: "info", message: "订阅确认前" }]]);

    const typing = vi.fn();
    const off = await on("chat-typing", typing);
    off();
    fake.emit("chat-typing", "cv-peer-0001");
    expect(typing).not.toHaveBeenCalled();
    for (const unlisten of lagging.splice(0)) unlisten();
    expect(fake.listenerCount("toast")).toBe(0);
    expect(fake.listenerCount("chat-typing")).toBe(0);
  });

  it("releases every subscription made before disposal", async () => {
    const fake = createFakeBridge();
    fake.install();
    const dispose = subscribe({ toast: vi.fn(), "protocol-log": vi.fn() });
    await vi.waitFor(() => expect(fake.listenerCount("protocol-log")).toBe(1));
    // Let the shell's confirmations arrive, so both subscriptions are in hand.
    await new Promise((resolve) => setTimeout(resolve, 0));
    dispose();
    expect(fake.listenerCount("toast")).toBe(0);
    expect(fake.listenerCount("protocol-log")).toBe(0);
  });
});
