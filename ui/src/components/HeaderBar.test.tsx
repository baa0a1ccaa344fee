import { StrictMode } from "react";
import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { HeaderBar, type HeaderBarProps } from "./HeaderBar";
import { selfDevice } from "../test/fixtures";

function props(over: Partial<HeaderBarProps> = {}): HeaderBarProps {
  return {
    activeTab: "discovery",
    setActiveTab: vi.fn(),
    selfDevice: selfDevice(),
    peerCount: 2,
    activeTransfers: 0,
    unreadMessages: 0,
    unseenCompleted: 0,
    isDiscoverable: true,
    onToggleDiscoverable: vi.fn(),
    onOpenSettings: vi.fn(),
    isOnline: true,
    theme: "light",
    onToggleTheme: vi.fn(),
    accentStyle: "emerald",
    onChangeAccentStyle: vi.fn(),
    ...over,
  };
}

function renderHeader(over: Partial<HeaderBarProps> = {}) {
  const p = props(over);
  render(
    <StrictMode>
      <HeaderBar {...p} />
    </StrictMode>,
  );
  return p;
}

const tab = (id: string) => document.getElementById(`tab-${id}`)!;

describe("HeaderBar", () => {
  it("names the device, its address, short fingerprint and peer count", () => {
    renderHeader({ peerCount: 3 });
    expect(screen.getByText("Corvanta 桌面工作台")).toBeVisible();
    expect(screen.getByText("工作站-林")).toBeVisible();
    expect(screen.getByText("192.168.1.10:53317")).toBeVisible();
    const fp = screen.getByText("SHA256:3f:9a…77:40");
    expect(fp).toHaveAttribute("title", "SHA256:3f:9a:c2:71:e4:08:5b:d6:aa:19:77:40");
    expect(screen.getByText("在线 3 台")).toBeVisible();
  });

  it("switches tabs by id", async () => {
    const p = renderHeader();
    expect(["discovery", "transfer", "chat", "receive", "speedtest", "inspector"].map((id) => tab(id).textContent)).toEqual([
      "设备发现",
      "文件传输",
      "即时通信",
      "接收管理",
      "链路测速",
      "协议监控",
    ]);
    await userEvent.click(tab("speedtest"));
    expect(p.setActiveTab).toHaveBeenCalledWith("speedtest");
  });

  it.each([
    [{ unreadMessages: 99 }, "chat", "99"],
    [{ unreadMessages: 100 }, "chat", "99+"],
    [{ unseenCompleted: 4 }, "transfer", "4"],
    [{ unseenCompleted: 250 }, "transfer", "99+"],
  ])("badge %o on %s reads %s", (over, id, text) => {
    renderHeader(over);
    expect(within(tab(id)).getByText(text)).toBeVisible();
  });

  it("shows the running dot only while no completion is unseen", () => {
    renderHeader({ activeTransfers: 2 });
    expect(screen.getByTestId("transfer-running-dot")).toBeInTheDocument();
    expect(tab("transfer").textContent).toBe("文件传输");
  });

  it("shows the unseen count in place of the running dot", () => {
    renderHeader({ activeTransfers: 2, unseenCompleted: 1 });
    expect(screen.queryByTestId("transfer-running-dot")).toBeNull();
    expect(within(tab("transfer")).getByText("1")).toBeVisible();
  });

  it("turns the address dot rose without a network", () => {
    renderHeader({ isOnline: false });
    expect(screen.getByTestId("address-dot")).toHaveClass("bg-rose-500");
  });

  it("wires visibility, accent, theme and settings controls", async () => {
    const p = renderHeader({ isDiscoverable: false, theme: "dark" });
    await userEvent.click(screen.getByTitle("广播已关闭 (隐身模式)"));
    expect(p.onToggleDiscoverable).toHaveBeenCalledTimes(1);
    await userEvent.click(screen.getByRole("button", { name: "琥珀橙" }));
    expect(p.onChangeAccentStyle).toHaveBeenCalledWith("amber");
    await userEvent.click(screen.getByTitle("切换到亮色模式"));
    expect(p.onToggleTheme).toHaveBeenCalledTimes(1);
    await userEvent.click(screen.getByTitle("平台设置与故障注入"));
    expect(p.onOpenSettings).toHaveBeenCalledTimes(1);
  });

  it("changes only the brand tile, active tab and name pill with the accent", () => {
    const { rerender } = render(<HeaderBar {...props()} />);
    const before = new Set(Array.from(document.querySelectorAll("*"), (el) => el.className.toString()));
    rerender(<HeaderBar {...props({ accentStyle: "violet" })} />);
    const changed = Array.from(document.querySelectorAll("*"), (el) => el.className.toString()).filter(
      (c) => !before.has(c),
    );
    // tile, active tab, pill, and the picker's own current swatch
    expect(changed.filter((c) => c.includes("violet-"))).toHaveLength(changed.length);
    expect(changed).toHaveLength(4);
    expect(tab("discovery")).toHaveClass("bg-violet-600");
  });

  it("shows an unknown accent as emerald", () => {
    renderHeader({ accentStyle: "chartreuse" });
    expect(tab("discovery")).toHaveClass("bg-emerald-600");
    expect(screen.getByRole("button", { name: "翡翠绿" })).toHaveAttribute("aria-pressed", "true");
  });
});
