import { StrictMode } from "react";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App, LOG_LIMIT } from "./App";
import type { ChatMessage, TransferTask } from "./api/types";
import { resetNotificationPermission } from "./lib/notify";
import { createFakeBridge, type FakeBridge } from "./test/fakeBridge";
import { SELF_ID, config, device, logEntry, message, pairSession, selfDevice, startupAnswers, task } from "./test/fixtures";

const drawn = vi.hoisted(() => ({ chat: 0 }));

// Panels stand in as plain lists of what App hands them, so these tests see App's state
// and drive its callbacks without depending on how each panel looks.
vi.mock("./panels/discovery/DiscoveryPanel", () => ({
  DiscoveryPanel: (p: import("./panels/discovery/DiscoveryPanel").DiscoveryPanelProps) => (
    <div data-testid="discovery">
      <p>pair: {p.pairPrompt ? p.pairPrompt.code : "none"}</p>
      {p.devices.map((d) => (
        <button key={d.id} type="button" onClick={() => p.onSelectChat(d)}>
          chat {d.name}
        </button>
      ))}
      <button type="button" onClick={() => p.onConfirmPair(true)}>
        accept pair
      </button>
    </div>
  ),
}));
vi.mock("./panels/transfer/TransferPanel", () => ({
  TransferPanel: (p: import("./panels/transfer/TransferPanel").TransferPanelProps) => (
    <ol data-testid="tasks">
      {p.tasks.map((t) => (
        <li key={t.fileId}>
          {t.fileName}:{t.status}
        </li>
      ))}
    </ol>
  ),
}));
vi.mock("./panels/chat/ChatPanel", () => ({
  ChatPanel: (p: import("./panels/chat/ChatPanel").ChatPanelProps) => (
    <div data-testid="chat" ref={() => void (drawn.chat += 1)}>
      <p>peer: {p.peer ? p.peer.name : "none"}</p>
      <p>typing: {p.typingPeerId ?? "none"}</p>
      <ol data-testid="messages">
        {p.messages.map((m) => (
          <li key={m.msgId}>
            {m.content}|{m.status ?? "-"}
          </li>
        ))}
      </ol>
      {p.devices.map((d) => (
        <button key={d.id} type="button" onClick={() => p.onSelectPeer(d)}>
          open {d.name}
        </button>
      ))}
      <button
        type="button"
        onClick={() =>
          p.onSent({ msgId: "s2", type: "text", from: "cv-self-0001", to: p.peer?.id ?? "", content: "刚发的", timestamp: 1, status: "sent" })
        }
      >
        answer send
      </button>
    </div>
  ),
}));
vi.mock("./panels/inspector/InspectorPanel", () => ({
  InspectorPanel: (p: import("./panels/inspector/InspectorPanel").InspectorPanelProps) => (
    <div data-testid="inspector">
      <p>logs: {p.logs.length}</p>
      <p>first: {p.logs[0]?.id}</p>
      <p>last: {p.logs[p.logs.length - 1]?.id}</p>
    </div>
  ),
}));

const peerA = device({ id: "cv-a", name: "设备甲" });
const peerB = device({ id: "cv-b", name: "设备乙" });

let fake: FakeBridge;

beforeEach(() => {
  resetNotificationPermission();
});

afterEach(() => {
  vi.useRealTimers();
});

function renderApp() {
  return render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

async function startApp(over: Record<string, unknown> = {}) {
  fake = createFakeBridge({
    ...startupAnswers({ list_devices: [peerA, peerB] }),
    set_config: (args: Record<string, unknown>) => args.config,
    ...over,
  });
  fake.install();
  const view = renderApp();
  await screen.findByText("Corvanta 桌面工作台");
  // every subscription in place
  await waitFor(() => expect(fake.listenerCount("toast")).toBe(1));
  // and the opened conversation's history answered
  await flush();
  return view;
}

const emit: FakeBridge["emit"] = (event, payload) => act(() => fake.emit(event, payload));
const tab = (id: string) => document.getElementById(`tab-${id}`)!;
const items = (testId: string) => within(screen.getByTestId(testId)).queryAllByRole("listitem").map((li) => li.textContent);

describe("start-up", () => {
  it("loads the six records at once, then shows the main screen", async () => {
    fake = createFakeBridge(startupAnswers());
    fake.install();
    renderApp();
    expect(screen.getByText("正在启动局域网协议栈…")).toBeVisible();
    await screen.findByText("Corvanta 桌面工作台");
    const startup = ["get_self_device", "get_config", "list_devices", "list_tasks", "list_received_files", "get_protocol_logs"];
    expect(fake.calls.slice(0, 6).map((c) => c.cmd)).toEqual(startup);
    expect(fake.calls.slice(0, 6).every((c) => Object.keys(c.args).length === 0)).toBe(true);
    expect(screen.getByText("192.168.1.10:53317")).toBeVisible();
    expect(document.documentElement).not.toHaveClass("dark");
  });

  it("shows the fatal screen with the failing command's text", async () => {
    fake = createFakeBridge(startupAnswers());
    fake.fail("get_config", "数据库无法打开: <b>disk I/O error</b>");
    fake.install();
    renderApp();
    expect(await screen.findByText("Corvanta 核心未能启动")).toBeVisible();
    // shown as text, never as markup
    expect(screen.getByText("数据库无法打开: <b>disk I/O error</b>")).toBeVisible();
    expect(screen.queryByText("Corvanta 桌面工作台")).toBeNull();
  });

  it("opens the first peer's conversation without showing the chat tab", async () => {
    await startApp({ list_devices: [selfDevice(), peerB, peerA] });
    await waitFor(() => expect(fake.callsOf("get_chat_history")).toContainEqual({ peerId: "cv-b" }));
    expect(fake.callsOf("connect_chat")).toContainEqual({ peerId: "cv-b" });
    expect(screen.getByText("在线 2 台")).toBeVisible();
  });

  it("polls the own device every 5 s once ready", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    fake = createFakeBridge(startupAnswers());
    fake.install();
    renderApp();
    await flush();
    expect(screen.getByText("工作站-林")).toBeVisible();
    const before = fake.callsOf("get_self_device").length;
    fake.answer("get_self_device", selfDevice({ name: "改名后的工作站", ip: "127.0.0.1" }));
    await act(async () => {
      vi.advanceTimersByTime(4999);
    });
    expect(fake.callsOf("get_self_device")).toHaveLength(before);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    await flush();
    expect(fake.callsOf("get_self_device")).toHaveLength(before + 1);
    expect(screen.getByText("改名后的工作站")).toBeVisible();
    expect(screen.getByTestId("address-dot")).toHaveClass("bg-rose-500");
  });

  it("leaves no subscription behind when unmounted before the shell confirms them", async () => {
    fake = createFakeBridge(startupAnswers());
    fake.install();
    const release = fake.holdListens();
    const view = renderApp();
    view.unmount();
    release();
    await flush();
    for (const event of ["toast", "peers-updated", "chat-message", "protocol-log"]) {
      expect(fake.listenerCount(event)).toBe(0);
    }
  });
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

describe("events", () => {
  it("puts an unlisted transfer first and keeps a listed one in its place", async () => {
    const a = task({ fileId: "a", fileName: "甲.zip" });
    const b = task({ fileId: "b", fileName: "乙.zip" });
    await startApp({ list_tasks: [a, b] });
    await userEvent.click(tab("transfer"));
    expect(items("tasks")).toEqual(["甲.zip:transferring", "乙.zip:transferring"]);
    emit("transfer-progress", { ...b, status: "paused" });
    expect(items("tasks")).toEqual(["甲.zip:transferring", "乙.zip:paused"]);
    emit("transfer-progress", task({ fileId: "c", fileName: "丙.zip", status: "pending" }));
    expect(items("tasks")).toEqual(["丙.zip:pending", "甲.zip:transferring", "乙.zip:paused"]);
  });

  it("keeps the newest 500 protocol-log entries", async () => {
    const logs = Array.from({ length: LOG_LIMIT }, (_, i) => logEntry({ id: `old-${i}` }));
    await startApp({ get_protocol_logs: logs });
    await userEvent.click(tab("inspector"));
    expect(screen.getByText("logs: 500")).toBeVisible();
    emit("protocol-log", logEntry({ id: "new-1" }));
    expect(screen.getByText("logs: 500")).toBeVisible();
    expect(screen.getByText("first: new-1")).toBeVisible();
    expect(screen.getByText("last: old-498")).toBeVisible();
  });

  it("lists a log entry once when it comes both in the start-up list and as an event", async () => {
    let answerLogs: (list: ReturnType<typeof logEntry>[]) => void = () => {};
    fake = createFakeBridge({
      ...startupAnswers({ list_devices: [peerA] }),
      get_protocol_logs: () => new Promise((resolve) => (answerLogs = resolve)),
    });
    fake.install();
    renderApp();
    await waitFor(() => expect(fake.listenerCount("protocol-log")).toBe(1));
    emit("protocol-log", logEntry({ id: "early" }));
    await act(async () => answerLogs([logEntry({ id: "start" })]));
    await screen.findByText("Corvanta 桌面工作台");
    emit("protocol-log", logEntry({ id: "start" }));
    await userEvent.click(tab("inspector"));
    expect(screen.getByText("logs: 2")).toBeVisible();
    expect(screen.getByText("first: early")).toBeVisible();
    expect(screen.getByText("last: start")).toBeVisible();
  });

  it("opens the pair dialog on a prompt and closes it only for its own result", async () => {
    await startApp();
    await userEvent.click(tab("speedtest"));
    const session = (pairId: string, code: string) => pairSession({ pairId, code, targetDevice: peerA });
    emit("pair-prompt", session("p1", "111111"));
    expect(tab("discovery")).toHaveAttribute("aria-current", "page");
    expect(screen.getByText("pair: 111111")).toBeVisible();
    emit("pair-prompt", session("p2", "222222"));
    const listed = fake.callsOf("list_devices").length;
    emit("pair-result", { pairId: "p1", deviceId: "cv-a", deviceName: "设备甲", accepted: true, settled: true });
    expect(screen.getByText("pair: 222222")).toBeVisible();
    expect(fake.callsOf("list_devices")).toHaveLength(listed + 1);
    emit("pair-result", { pairId: "p2", deviceId: "cv-a", deviceName: "设备甲", accepted: false, settled: true });
    expect(screen.getByText("pair: none")).toBeVisible();
  });

  it("confirms the pairing shown and closes the dialog at once", async () => {
    await startApp({ confirm_pair: () => new Promise(() => {}) });
    emit("pair-prompt", pairSession({ pairId: "p9", targetDevice: peerB }));
    await userEvent.click(screen.getByText("accept pair"));
    expect(screen.getByText("pair: none")).toBeVisible();
    expect(fake.callsOf("confirm_pair")).toEqual([{ pairId: "p9", accept: true }]);
  });

  it("counts completions away from the transfer tab and clears them there", async () => {
    await startApp();
    fake.state.focused = false;
    const done = (over: Partial<TransferTask>) => task({ status: "completed", ...over });
    const listed = fake.callsOf("list_received_files").length;
    emit("transfer-completed", done({ fileId: "d1", direction: "download", fileName: "报价单.xlsx", fromDeviceName: "设备甲" }));
    emit("transfer-completed", done({ fileId: "u1", direction: "upload", fileName: "合同.pdf", toDeviceName: "设备乙" }));
    expect(within(tab("transfer")).getByText("2")).toBeVisible();
    expect(fake.callsOf("list_received_files")).toHaveLength(listed + 2);
    await waitFor(() =>
      expect(fake.notifications).toEqual([
        { title: "已接收文件", body: "报价单.xlsx · 来自 设备甲" },
        { title: "已发送完成", body: "合同.pdf · 发往 设备乙" },
      ]),
    );
    await userEvent.click(tab("transfer"));
    expect(tab("transfer").textContent).toBe("文件传输");
    emit("transfer-completed", done({ fileId: "d2" }));
    expect(tab("transfer").textContent).toBe("文件传输");
  });

  it("switches to the transfer tab on an incoming request", async () => {
    await startApp();
    emit("incoming-request", task({ direction: "download", status: "pending" }));
    expect(tab("transfer")).toHaveAttribute("aria-current", "page");
  });
});

describe("task order", () => {
  // What the window delivers, in order (runs of one transfer's progress already folded into
  // their first place): the cards must come in the order `list_tasks` gives, newest first,
  // so that a reload shows the same list.
  const at = (n: number) => 1_700_000_000_000 + n;
  const up = (fileId: string, createdAt: number, status: TransferTask["status"] = "negotiating") =>
    task({ fileId, fileName: fileId, createdAt, status, direction: "upload" });
  const down = (fileId: string, createdAt: number, status: TransferTask["status"] = "pending") =>
    task({ fileId, fileName: fileId, createdAt, status, direction: "download" });
  type Delivered = ["transfer-progress" | "transfer-completed" | "incoming-request", TransferTask];
  const cases: Array<{ what: string; listed: TransferTask[]; delivered: Delivered[] }> = [
    {
      what: "files sent together, each announced again once hashed",
      listed: [],
      delivered: [
        ["transfer-progress", up("A", at(1))],
        ["transfer-progress", up("B", at(2))],
        ["transfer-progress", up("C", at(3))],
        ["transfer-progress", up("D", at(4))],
        ["transfer-progress", up("A", at(1), "transferring")],
        ["transfer-progress", up("D", at(4))],
        ["transfer-progress", up("B", at(2), "transferring")],
      ],
    },
    {
      what: "an offer that comes between sends",
      listed: [],
      delivered: [
        ["transfer-progress", up("A", at(1))],
        ["transfer-progress", down("X", at(2))],
        ["incoming-request", down("X", at(2))],
        ["transfer-progress", up("B", at(3))],
        ["transfer-progress", down("X", at(2), "transferring")],
        ["transfer-progress", up("A", at(1), "completed")],
        ["transfer-completed", up("A", at(1), "completed")],
      ],
    },
    {
      what: "transfers listed at start, then new ones",
      listed: [up("B", at(2), "paused"), down("X", at(1), "transferring")],
      delivered: [
        ["transfer-progress", down("X", at(1), "completed")],
        ["transfer-progress", up("C", at(3))],
        ["transfer-progress", up("B", at(2))],
        ["transfer-progress", up("D", at(4))],
      ],
    },
  ];

  it.each(cases)("$what: cards in the order list_tasks gives", async ({ listed, delivered }) => {
    // The back end's record: every transfer's latest state, listed newest first.
    const record = new Map(listed.map((t) => [t.fileId, t]));
    const listTasks = () => [...record.values()].sort((a, b) => b.createdAt - a.createdAt);
    const cards = (list: TransferTask[]) => list.map((t) => `${t.fileName}:${t.status}`);

    await startApp({ list_tasks: listTasks() });
    await userEvent.click(tab("transfer"));
    for (const [event, t] of delivered) {
      if (event === "transfer-progress") record.set(t.fileId, t);
      emit(event, t);
    }
    expect(items("tasks")).toEqual(cards(listTasks()));
  });
});

describe("toasts", () => {
  it("keeps four, drops the oldest, and times errors at 6 s and others at 3.5 s", async () => {
    await startApp();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    for (const [i, level] of ["info", "success", "error", "info", "error"].entries()) {
      emit("toast", { level: level as "info", message: `提示 ${i + 1}` });
    }
    const shown = () => screen.queryAllByText(/^提示 \d$/).map((el) => el.textContent);
    expect(shown()).toEqual(["提示 2", "提示 3", "提示 4", "提示 5"]);
    act(() => vi.advanceTimersByTime(3499));
    expect(shown()).toHaveLength(4);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual(["提示 3", "提示 5"]);
    act(() => vi.advanceTimersByTime(6000 - 3500 - 1));
    expect(shown()).toEqual(["提示 3", "提示 5"]);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
  });

  it("closes a toast from its cross and shows peer text as text", async () => {
    await startApp();
    emit("toast", { level: "error", message: '<img src=x onerror="alert(1)">' });
    const toast = screen.getByRole("alert");
    expect(toast).toHaveTextContent('<img src=x onerror="alert(1)">');
    expect(toast.querySelector("img")).toBeNull();
    await userEvent.click(within(toast).getByRole("button", { name: "关闭提示" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("chat", () => {
  const text = (over: Partial<ChatMessage>) => message({ from: "cv-a", to: SELF_ID, ...over });

  it("raises unread, toast and notification for a peer not in view", async () => {
    await startApp();
    fake.state.visible = false;
    emit("chat-message", text({ msgId: "m1", content: "会议改到三点" }));
    emit("chat-message", text({ msgId: "m2", type: "file_card", content: "", fileMetadata: { fileId: "f", fileName: "", fileSize: 1, fileType: "" } }));
    expect(within(tab("chat")).getByText("2")).toBeVisible();
    expect(screen.getByText("设备甲: 会议改到三点")).toBeVisible();
    expect(screen.getByText("设备甲: [文件] 文件")).toBeVisible();
    await waitFor(() =>
      expect(fake.notifications).toEqual([
        { title: "设备甲", body: "会议改到三点" },
        { title: "设备甲", body: "[文件] 文件" },
      ]),
    );
  });

  it("names an unlisted sender by its id and shows no notification to a focused window", async () => {
    await startApp();
    emit("chat-message", text({ msgId: "m1", from: "cv-stranger", content: "在吗" }));
    expect(screen.getByText("cv-stranger: 在吗")).toBeVisible();
    await flush();
    expect(fake.notifications).toEqual([]);
  });

  it("raises nothing for the conversation on screen and clears its count when opened", async () => {
    await startApp();
    emit("chat-message", text({ msgId: "m1", content: "第一条" }));
    expect(within(tab("chat")).getByText("1")).toBeVisible();
    await userEvent.click(tab("chat"));
    expect(tab("chat").textContent).toBe("即时通信");
    emit("chat-message", text({ msgId: "m2", content: "第二条" }));
    expect(tab("chat").textContent).toBe("即时通信");
    expect(screen.queryByText("设备甲: 第二条")).toBeNull();
    expect(items("messages")).toEqual(["第一条|-", "第二条|-"]);
  });

  it("applies acks, drops duplicates and other conversations, appends own cards", async () => {
    await startApp({ get_chat_history: [message({ msgId: "s1", from: SELF_ID, to: "cv-a", content: "我发的" })] });
    await userEvent.click(tab("chat"));
    await waitFor(() => expect(items("messages")).toEqual(["我发的|-"]));
    emit("chat-message", message({ msgId: "ack1", type: "ack", from: "cv-a", to: SELF_ID, content: "s1" }));
    expect(items("messages")).toEqual(["我发的|delivered"]);
    emit("chat-message", text({ msgId: "m1", content: "收到" }));
    emit("chat-message", text({ msgId: "m1", content: "收到" }));
    emit("chat-message", text({ msgId: "m2", from: "cv-b", content: "别的会话" }));
    emit("chat-message", message({ msgId: "c1", type: "file_card", from: SELF_ID, to: "cv-a", content: "卡片" }));
    expect(items("messages")).toEqual(["我发的|delivered", "收到|-", "卡片|-"]);
    // the other conversation's message still counts as unread
    expect(within(tab("chat")).getByText("1")).toBeVisible();
  });

  it("lists a sent message as delivered when its ack came before the send's answer", async () => {
    await startApp();
    await userEvent.click(tab("chat"));
    await waitFor(() => expect(screen.getByText("peer: 设备甲")).toBeVisible());
    emit("chat-message", message({ msgId: "ack2", type: "ack", from: "cv-a", to: SELF_ID, content: "s2" }));
    await userEvent.click(screen.getByText("answer send"));
    expect(items("messages")).toEqual(["刚发的|delivered"]);
  });

  it("drops a history answer that arrives after another conversation was opened", async () => {
    const pending = new Map<string, Array<(m: ChatMessage[]) => void>>();
    await startApp({
      get_chat_history: (a: Record<string, unknown>) =>
        new Promise<ChatMessage[]>((resolve) => {
          const id = String(a.peerId);
          pending.set(id, [...(pending.get(id) ?? []), resolve]);
        }),
    });
    await userEvent.click(tab("chat"));
    await waitFor(() => expect(pending.has("cv-a")).toBe(true));
    await userEvent.click(screen.getByText("open 设备乙"));
    await waitFor(() => expect(pending.has("cv-b")).toBe(true));
    await act(async () => pending.get("cv-b")!.forEach((r) => r([text({ msgId: "b1", from: "cv-b", content: "乙的历史" })])));
    await act(async () => pending.get("cv-a")!.forEach((r) => r([text({ msgId: "a1", content: "甲的历史" })])));
    expect(screen.getByText("peer: 设备乙")).toBeVisible();
    expect(items("messages")).toEqual(["乙的历史|-"]);
  });

  it("draws the open conversation again only for what it shows", async () => {
    await startApp();
    await userEvent.click(tab("chat"));
    await waitFor(() => expect(screen.getByText("peer: 设备甲")).toBeVisible());
    const before = drawn.chat;
    emit("protocol-log", logEntry({ id: "l1" }));
    emit("toast", { level: "info", message: "已刷新" });
    emit("chat-message", text({ msgId: "m9", from: "cv-b", content: "别的会话" }));
    expect(drawn.chat).toBe(before);
    emit("chat-typing", "cv-a");
    expect(screen.getByText("typing: cv-a")).toBeVisible();
    expect(drawn.chat).toBeGreaterThan(before);
    // Its callbacks act on the page as it is now.
    await userEvent.click(screen.getByText("answer send"));
    expect(items("messages")).toEqual(["刚发的|sent"]);
  });

  it("keeps the typing mark for 2 s after the last notice", async () => {
    await startApp();
    await userEvent.click(tab("chat"));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    emit("chat-typing", "cv-a");
    act(() => vi.advanceTimersByTime(1500));
    emit("chat-typing", "cv-a");
    act(() => vi.advanceTimersByTime(1999));
    expect(screen.getByText("typing: cv-a")).toBeVisible();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByText("typing: none")).toBeVisible();
  });
});

describe("settings", () => {
  it("switches the theme at once and back when set_config fails", async () => {
    let refuse: (reason: string) => void = () => {};
    await startApp({ set_config: () => new Promise((_, reject) => (refuse = reject)) });
    await userEvent.click(screen.getByTitle("切换到深色模式"));
    expect(document.documentElement).toHaveClass("dark");
    expect(fake.callsOf("set_config")).toEqual([{ config: config({ theme: "dark" }) }]);
    await act(async () => refuse("设置保存失败: 磁盘已满"));
    expect(document.documentElement).not.toHaveClass("dark");
    expect(screen.getByRole("alert")).toHaveTextContent("设置保存失败: 磁盘已满");
    expect(screen.getByTitle("切换到深色模式")).toBeVisible();
  });

  it("shows a refused device name's reason and the name in force again", async () => {
    const refusal = "设备名过长: 局域网发现报文最多容纳 1174 字节的名字，这个名字占 1200 字节";
    await startApp({ list_trusted_devices: [], set_config: () => Promise.reject(refusal) });
    await userEvent.click(screen.getByTitle("平台设置与故障注入"));
    const name = screen.getByLabelText("设备显示名（对端雷达里看到的名字）");
    await userEvent.clear(name);
    await userEvent.click(name);
    await userEvent.paste("名".repeat(400));
    await userEvent.keyboard("{Enter}");
    expect(fake.callsOf("set_config")).toEqual([{ config: config({ deviceName: "名".repeat(400) }) }]);
    expect(await screen.findByRole("alert")).toHaveTextContent(refusal);
    expect(name).toHaveValue(config().deviceName);
  });

  it("takes the stored record from the answer", async () => {
    await startApp({ set_config: (a: Record<string, unknown>) => ({ ...(a.config as object), deviceName: "规范化后的名字" }) });
    await userEvent.click(screen.getByTitle("局域网可见广播开启中"));
    expect(fake.callsOf("set_config")).toEqual([{ config: config({ isDiscoverable: false }) }]);
    expect(await screen.findByTitle("广播已关闭 (隐身模式)")).toBeVisible();
    await userEvent.click(screen.getByTitle("平台设置与故障注入"));
    expect(screen.getByLabelText("设备显示名（对端雷达里看到的名字）")).toHaveValue("规范化后的名字");
  });

  it("sends one whole record per slider step, each laid over the last", async () => {
    await startApp({ get_config: config({ faultEnabled: true }), list_trusted_devices: [], set_config: () => new Promise(() => {}) });
    await userEvent.click(screen.getByTitle("平台设置与故障注入"));
    fireEvent.change(screen.getByLabelText("附加时延"), { target: { value: "50" } });
    fireEvent.change(screen.getByLabelText("分片丢包率"), { target: { value: "15" } });
    expect(fake.callsOf("set_config")).toEqual([
      { config: config({ faultEnabled: true, latencyMs: 50 }) },
      { config: config({ faultEnabled: true, latencyMs: 50, packetLossPercent: 15 }) },
    ]);
    expect(screen.getByText("50 ms")).toBeVisible();
    expect(screen.getByText("15%")).toBeVisible();
  });

  it("changes the accent through the settings record", async () => {
    await startApp();
    await userEvent.click(screen.getByRole("button", { name: "罗兰紫" }));
    expect(fake.callsOf("set_config")).toEqual([{ config: config({ accentStyle: "violet" }) }]);
    await waitFor(() => expect(tab("discovery")).toHaveClass("bg-violet-600"));
  });
});
