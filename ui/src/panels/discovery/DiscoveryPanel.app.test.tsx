// The discovery panel inside the real App, against the fake bridge: what reaches the back end.
import { StrictMode } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../../App";
import { createFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { device, pairSession, startupAnswers } from "../../test/fixtures";

// Generous: the suite shares a loaded machine, and these walk whole dialogs.
vi.setConfig({ testTimeout: 30_000 });

const NOW = 1_700_000_100_000;
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

async function startApp(answers: Record<string, unknown> = {}): Promise<FakeBridge> {
  const fake = createFakeBridge(startupAnswers(answers));
  fake.install();
  render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  await settle();
  expect(screen.getByText(/在线对等节点列表/)).toBeInTheDocument();
  return fake;
}

/** Commands sent since `mark`, without the own-device poll that runs every 5 s. */
function sentSince(fake: FakeBridge, mark: number) {
  return fake.calls.slice(mark).filter((c) => c.cmd !== "get_self_device");
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("manual peer through the back end", () => {
  const dialog = () => within(screen.getByRole("dialog"));

  async function submit(ip: string, port: string, name: string) {
    fireEvent.click(screen.getByRole("button", { name: "手动添加 IP 节点" }));
    fireEvent.change(dialog().getByPlaceholderText("例如: 192.168.1.108"), { target: { value: ip } });
    fireEvent.change(dialog().getByRole("spinbutton"), { target: { value: port } });
    fireEvent.change(dialog().getByPlaceholderText("留空则用对端上报的名字"), { target: { value: name } });
    fireEvent.click(dialog().getByRole("button", { name: "开始直连探测" }));
    await settle();
  }

  it("shows the back end's refusal inside the dialog, not as a toast, and keeps the fields", async () => {
    const fake = await startApp();
    fake.fail("add_manual_peer", "单播握手失败：10.0.0.9:53318 无响应");
    await submit("10.0.0.9", "53318", "机房");

    expect(fake.callsOf("add_manual_peer")).toEqual([{ ip: "10.0.0.9", port: 53318, name: "机房" }]);
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    expect(dialog().getByRole("alert")).toHaveTextContent("单播握手失败：10.0.0.9:53318 无响应");
    expect(dialog().getByPlaceholderText("例如: 192.168.1.108")).toHaveValue("10.0.0.9");
    expect(dialog().getByRole("button", { name: "开始直连探测" })).toBeEnabled();
  });

  it("adds the peer, reloads the list and closes", async () => {
    const fake = await startApp();
    const added = device({ id: "cv-nas", name: "机房", ip: "10.0.0.9", port: 53318, isManual: true });
    fake.answer("add_manual_peer", added);
    fake.answer("list_devices", [device(), added]);
    const mark = fake.calls.length;
    await submit(" 10.0.0.9 ", "53318", "机房");

    expect(screen.queryByRole("dialog")).toBeNull();
    expect(within(screen.getByRole("article", { name: "机房" })).getByText("手动直连")).toBeInTheDocument();
    expect(sentSince(fake, mark).map((c) => c.cmd)).toEqual(["add_manual_peer", "list_devices"]);
  });
});

describe("pairing through the back end", () => {
  it("closes at 0 without sending anything", async () => {
    const fake = await startApp();
    const mark = fake.calls.length;
    act(() => fake.emit("pair-prompt", pairSession({ expiresAt: NOW + 12_000 })));
    expect(screen.getByRole("dialog", { name: "收到配对请求" })).toBeInTheDocument();

    await act(() => vi.advanceTimersByTimeAsync(11_500));
    expect(screen.getByTestId("pair-countdown")).toHaveTextContent("剩余 1 秒后自动作废");
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(sentSince(fake, mark)).toEqual([]);
  });

  it("sends nothing when dismissed by its close button", async () => {
    const fake = await startApp();
    const mark = fake.calls.length;
    act(() => fake.emit("pair-prompt", pairSession()));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "关闭" }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(sentSince(fake, mark)).toEqual([]);
  });

  it("requests a pairing from a card and confirms it with the pairing's id", async () => {
    const fake = await startApp();
    fake.answer("request_pair", pairSession({ pairId: "pair-9", mode: "requesting" }));
    fake.answer("confirm_pair", null);
    fireEvent.click(screen.getByRole("button", { name: "发起 6 位动态码双向配对 (F2)" }));
    await settle();
    expect(fake.callsOf("request_pair")).toEqual([{ deviceId: "cv-peer-0001" }]);

    const d = within(screen.getByRole("dialog", { name: "设备配对与指纹验证" }));
    fireEvent.click(d.getByRole("button", { name: "完全一致 (确认配对)" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await settle();
    expect(fake.callsOf("confirm_pair")).toEqual([{ pairId: "pair-9", accept: true }]);
  });

  it("comes back with the tab, and a pairing that expired meanwhile is dropped silently", async () => {
    const fake = await startApp();
    act(() => fake.emit("pair-prompt", pairSession({ expiresAt: NOW + 20_000 })));
    fireEvent.click(document.getElementById("tab-inspector")!);
    expect(screen.queryByRole("dialog")).toBeNull();

    await act(() => vi.advanceTimersByTimeAsync(5_000));
    fireEvent.click(document.getElementById("tab-discovery")!);
    expect(screen.getByTestId("pair-countdown")).toHaveTextContent("剩余 15 秒后自动作废");

    fireEvent.click(document.getElementById("tab-inspector")!);
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    const mark = fake.calls.length;
    fireEvent.click(document.getElementById("tab-discovery")!);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(sentSince(fake, mark)).toEqual([]);
  });
});
