import { StrictMode } from "react";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { device, pairSession, selfDevice } from "../../test/fixtures";
import { wideWindow } from "../../test/layout";
import { DiscoveryPanel, type DiscoveryPanelProps } from "./DiscoveryPanel";

// Generous: the suite shares a loaded machine, and these walk whole dialogs.
vi.setConfig({ testTimeout: 30_000 });

const NOW = 1_700_000_100_000;
const XSS = "<img src=x onerror=alert(1)>";

function callbacks() {
  return {
    onRefreshProbe: vi.fn(),
    onAddManualIp: vi.fn<DiscoveryPanelProps["onAddManualIp"]>(() => Promise.resolve()),
    onRemoveManual: vi.fn(),
    onInitiatePair: vi.fn(),
    onUntrust: vi.fn(),
    onSelectSendFile: vi.fn(),
    onSelectChat: vi.fn(),
    onConfirmPair: vi.fn(),
    onDismissPair: vi.fn(),
  };
}

function renderPanel(over: Partial<DiscoveryPanelProps> = {}) {
  const cb = callbacks();
  const props = {
    selfDevice: selfDevice({ lastSeen: NOW }),
    devices: [],
    isScanning: false,
    pairPrompt: null,
    ...cb,
    ...over,
  } satisfies DiscoveryPanelProps;
  const view = render(
    <StrictMode>
      <DiscoveryPanel {...props} />
    </StrictMode>,
  );
  const rerender = (next: Partial<DiscoveryPanelProps>) =>
    view.rerender(
      <StrictMode>
        <DiscoveryPanel {...props} {...next} />
      </StrictMode>,
    );
  return { props: cb, rerender };
}

function card(name: string) {
  return screen.getByRole("article", { name });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("own device and peer cards", () => {
  it("lists the peers without the own device, with presence, trust and manual marks", () => {
    const fresh = device({ id: "p-fresh", name: "客厅电视", lastSeen: NOW - 14_900, isPaired: true, isTrusted: true });
    const late = device({ id: "p-late", name: "机房服务器", lastSeen: NOW - 15_000, isManual: true, type: "pc_mac" });
    const never = device({ id: "p-never", name: "新手机", lastSeen: 0, type: "android" });
    const self = selfDevice({ lastSeen: NOW });
    const { props } = renderPanel({ selfDevice: self, devices: [fresh, self, late, never] });

    expect(screen.getByText("在线对等节点列表 (3)")).toBeInTheDocument();
    expect(screen.getAllByRole("article")).toHaveLength(3);

    const f = within(card("客厅电视"));
    expect(f.getByText("在线活跃")).toBeInTheDocument();
    expect(f.getByRole("img", { name: "已通过动态配对码双向认证" })).toBeInTheDocument();
    expect(f.getByText("已配对互信")).toBeInTheDocument();
    expect(f.queryByText("发起 6 位动态码双向配对 (F2)")).toBeNull();
    expect(f.queryByText("接入方式:")).toBeNull();
    expect(f.queryByText("移除此手动节点")).toBeNull();

    const l = within(card("机房服务器"));
    expect(l.getByText("心跳延迟")).toBeInTheDocument();
    expect(l.queryByRole("img", { name: "已通过动态配对码双向认证" })).toBeNull();
    expect(l.getByText("未配对")).toBeInTheDocument();
    expect(l.getByText("macOS")).toBeInTheDocument();
    expect(l.getByText("手动直连")).toBeInTheDocument();
    expect(l.queryByText("解除信任关系")).toBeNull();

    expect(within(card("新手机")).getByText("未握手")).toBeInTheDocument();

    // Every action hands over the card's own device.
    vi.useRealTimers();
    f.getByRole("button", { name: "解除信任关系" }).click();
    l.getByRole("button", { name: "发起 6 位动态码双向配对 (F2)" }).click();
    l.getByRole("button", { name: "移除此手动节点" }).click();
    l.getByRole("button", { name: "发送文件" }).click();
    f.getByRole("button", { name: "即时消息" }).click();
    expect(props.onUntrust).toHaveBeenCalledWith(fresh);
    expect(props.onInitiatePair).toHaveBeenCalledWith(late);
    expect(props.onRemoveManual).toHaveBeenCalledWith(late);
    expect(props.onSelectSendFile).toHaveBeenCalledWith(late);
    expect(props.onSelectChat).toHaveBeenCalledWith(fresh);
  });

  it("shows a peer's name as text, never as markup", () => {
    renderPanel({ devices: [device({ name: XSS })] });
    expect(screen.getByRole("heading", { name: XSS })).toHaveTextContent(XSS);
    expect(document.querySelector("img")).toBeNull();
  });

  it("shows the own card's stealth chip, scanning state and the empty list", () => {
    const { props, rerender } = renderPanel({ selfDevice: selfDevice({ isDiscoverable: false, port: 53320 }) });
    expect(screen.getByText("隐身模式")).toBeInTheDocument();
    expect(screen.getByText("UDP 53317 · TCP 53320")).toBeInTheDocument();
    expect(screen.getByTestId("self-status-dot")).toHaveAttribute("data-pulsing", "false");
    expect(screen.getByText("未发现其他在线对等设备")).toBeInTheDocument();

    rerender({ isScanning: true });
    expect(screen.getByRole("button", { name: "正在扫描对端..." })).toBeDisabled();
    // The empty card's own probe button stays usable while a probe runs.
    screen.getByRole("button", { name: "立即重新发起广播探测" }).click();
    expect(props.onRefreshProbe).toHaveBeenCalledTimes(1);

    rerender({ isScanning: false, selfDevice: selfDevice() });
    expect(screen.getByText("对等搜索已就绪")).toBeInTheDocument();
    expect(screen.getByTestId("self-status-dot")).toHaveAttribute("data-pulsing", "true");
    screen.getByRole("button", { name: "主动探测局域网 (UDP Probe)" }).click();
    expect(props.onRefreshProbe).toHaveBeenCalledTimes(2);
  });
});

describe("peer grid", () => {
  // b c d | e f g at three columns; each change moves the focused card to another row or place.
  const peer = (name: string, id = `p-${name}`) => device({ id, name, lastSeen: NOW });
  const grid = ["b", "c", "d", "e", "f", "g"].map((name) => peer(name));
  const cases = [
    { change: "a peer appears ahead", focused: "d", next: [peer("a"), ...grid] },
    { change: "a peer ahead leaves", focused: "e", next: grid.filter((p) => p.name !== "b") },
    { change: "a peer ahead is renamed past it", focused: "e", next: [...grid.slice(1), peer("h", "p-b")] },
  ];

  afterEach(() => vi.unstubAllGlobals());

  it.each(cases)("keeps the focused card button when $change", async ({ focused, next }) => {
    vi.useRealTimers();
    wideWindow();
    const user = userEvent.setup({ delay: null });
    const self = selfDevice({ lastSeen: NOW });
    const { rerender } = renderPanel({ selfDevice: self, devices: [self, ...grid] });

    const button = within(card(focused)).getByRole("button", { name: "即时消息" });
    await user.click(button);
    expect(button).toHaveFocus();

    rerender({ devices: [self, ...next] });
    expect(screen.getAllByRole("article").map((a) => a.getAttribute("aria-label"))).toEqual(next.map((p) => p.name));
    expect(within(card(focused)).getByRole("button", { name: "即时消息" })).toBe(button);
    expect(document.activeElement).toBe(button);
  });
});

describe("manual-peer dialog", () => {
  function dialog() {
    return within(screen.getByRole("dialog", { name: "手动直连探测 (AP 隔离与网段兜底)" }));
  }
  const ipField = () => dialog().getByPlaceholderText("例如: 192.168.1.108");
  const portField = () => dialog().getByRole("spinbutton");
  const nameField = () => dialog().getByPlaceholderText("留空则用对端上报的名字");

  it("checks the address, then the port, before anything is sent", async () => {
    vi.useRealTimers();
    const user = userEvent.setup({ delay: null });
    const { props } = renderPanel();
    await user.click(screen.getByRole("button", { name: "手动添加 IP 节点" }));
    expect(ipField()).toHaveValue("192.168.1.");
    expect(portField()).toHaveValue(53317);

    await user.click(dialog().getByRole("button", { name: "开始直连探测" }));
    expect(dialog().getByRole("alert")).toHaveTextContent("请输入合法的 IPv4 地址，例如 192.168.1.108");

    await user.clear(ipField());
    await user.type(ipField(), "  10.0.0.7 ");
    await user.clear(portField());
    await user.click(dialog().getByRole("button", { name: "开始直连探测" }));
    expect(dialog().getByRole("alert")).toHaveTextContent("端口必须是 1~65535 之间的整数");

    await user.type(portField(), "65536");
    await user.click(dialog().getByRole("button", { name: "开始直连探测" }));
    expect(dialog().getByRole("alert")).toHaveTextContent("端口必须是 1~65535 之间的整数");
    expect(props.onAddManualIp).not.toHaveBeenCalled();

    await user.clear(portField());
    await user.type(portField(), "65535");
    await user.click(dialog().getByRole("button", { name: "开始直连探测" }));
    expect(props.onAddManualIp).toHaveBeenCalledWith("10.0.0.7", 65535, "");
  });

  it("is busy while the add runs, closes on success and keeps address and port for next time", async () => {
    vi.useRealTimers();
    const user = userEvent.setup({ delay: null });
    let finish!: () => void;
    const onAddManualIp = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    renderPanel({ onAddManualIp });
    await user.click(screen.getByRole("button", { name: "手动添加 IP 节点" }));
    await user.clear(ipField());
    await user.type(ipField(), "192.168.7.40");
    await user.clear(portField());
    await user.type(portField(), "53318");
    await user.type(nameField(), "  机房 NAS ");
    await user.click(dialog().getByRole("button", { name: "开始直连探测" }));

    expect(onAddManualIp).toHaveBeenCalledWith("192.168.7.40", 53318, "机房 NAS");
    const busy = dialog().getByRole("button", { name: "正在握手..." });
    expect(busy).toBeDisabled();
    await user.click(busy);
    expect(onAddManualIp).toHaveBeenCalledTimes(1);

    await act(async () => finish());
    expect(screen.queryByRole("dialog")).toBeNull();

    await user.click(screen.getByRole("button", { name: "手动添加 IP 节点" }));
    expect(ipField()).toHaveValue("192.168.7.40");
    expect(portField()).toHaveValue(53318);
    expect(nameField()).toHaveValue("");
  });

  it("keeps the fields on cancel and clears only the error when opened again", async () => {
    vi.useRealTimers();
    const user = userEvent.setup({ delay: null });
    renderPanel();
    await user.click(screen.getByRole("button", { name: "手动添加 IP 节点" }));
    await user.type(nameField(), "打印机");
    await user.click(dialog().getByRole("button", { name: "开始直连探测" }));
    expect(dialog().getByRole("alert")).toBeInTheDocument();
    await user.click(dialog().getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    await user.click(screen.getByRole("button", { name: "手动添加 IP 节点" }));
    expect(dialog().queryByRole("alert")).toBeNull();
    expect(nameField()).toHaveValue("打印机");
    await user.click(dialog().getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("pair dialog", () => {
  const countdown = () => screen.getByTestId("pair-countdown");

  it("counts down in 500 ms steps, turns rose at 10 s and dismisses itself once at 0", () => {
    const { props } = renderPanel({ pairPrompt: pairSession({ expiresAt: NOW + 11_600 }) });
    expect(screen.getByRole("dialog", { name: "收到配对请求" })).toBeInTheDocument();
    expect(countdown()).toHaveTextContent("剩余 12 秒后自动作废");
    expect(countdown()).toHaveAttribute("data-urgent", "false");

    act(() => vi.advanceTimersByTime(500));
    expect(countdown()).toHaveTextContent("剩余 12 秒后自动作废");
    act(() => vi.advanceTimersByTime(500));
    expect(countdown()).toHaveTextContent("剩余 11 秒后自动作废");
    expect(countdown()).toHaveAttribute("data-urgent", "false");
    act(() => vi.advanceTimersByTime(1000));
    expect(countdown()).toHaveTextContent("剩余 10 秒后自动作废");
    expect(countdown()).toHaveAttribute("data-urgent", "true");
    expect(countdown().className).toContain("text-rose-600");
    expect(props.onDismissPair).not.toHaveBeenCalled();

    act(() => vi.advanceTimersByTime(9_500));
    expect(countdown()).toHaveTextContent("剩余 1 秒后自动作废");
    expect(props.onDismissPair).not.toHaveBeenCalled();
    // The first tick after the expiry closes it.
    act(() => vi.advanceTimersByTime(500));
    expect(props.onDismissPair).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(5_000));
    expect(props.onDismissPair).toHaveBeenCalledTimes(1);
    expect(props.onConfirmPair).not.toHaveBeenCalled();
  });

  it("titles by mode, shows the code and the peer's name as text, and hands over the decision", () => {
    const { props, rerender } = renderPanel({
      pairPrompt: pairSession({ mode: "requesting", targetDevice: device({ name: XSS }) }),
    });
    const d = within(screen.getByRole("dialog", { name: "设备配对与指纹验证" }));
    expect(d.getByTestId("pair-code")).toHaveTextContent("482915");
    expect(d.getByText(`[${XSS}]`)).toBeInTheDocument();
    expect(d.getByText("SHA256:aa:bb:cc:dd:ee:ff:11:22")).toBeInTheDocument();
    expect(document.querySelector("img")).toBeNull();

    d.getByRole("button", { name: "数字不匹配 (拒绝)" }).click();
    d.getByRole("button", { name: "完全一致 (确认配对)" }).click();
    expect(props.onConfirmPair.mock.calls).toEqual([[false], [true]]);
    d.getByRole("button", { name: "关闭" }).click();
    expect(props.onDismissPair).toHaveBeenCalledTimes(1);

    // A pairing that is already over when the dialog appears is dismissed at once.
    rerender({ pairPrompt: pairSession({ pairId: "pair-2", expiresAt: NOW - 1 }) });
    expect(props.onDismissPair).toHaveBeenCalledTimes(2);
  });
});

