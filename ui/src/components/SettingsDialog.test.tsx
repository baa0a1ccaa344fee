import { StrictMode } from "react";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { SettingsDialog, type SettingsDialogProps } from "./SettingsDialog";
import { createFakeBridge } from "../test/fakeBridge";
import { config } from "../test/fixtures";
import type { TrustedDeviceView } from "../api/types";

const macbook: TrustedDeviceView = {
  deviceId: "cv-mac",
  name: "设计部 MacBook",
  fingerprint: "SHA256:b4:19:0e:7d:55:c3",
  pairedAt: Date.UTC(2024, 2, 5, 8, 30),
  online: true,
};

function setup(over: Partial<SettingsDialogProps> = {}, trusted: unknown = [macbook]) {
  const fake = createFakeBridge({ list_trusted_devices: trusted, untrust_device: null });
  fake.install();
  const props: SettingsDialogProps = {
    isOpen: true,
    onClose: vi.fn(),
    config: config(),
    onUpdateConfig: vi.fn(),
    onError: vi.fn(),
    ...over,
  };
  const view = render(
    <StrictMode>
      <SettingsDialog {...props} />
    </StrictMode>,
  );
  const rerender = (next: Partial<SettingsDialogProps>) =>
    view.rerender(
      <StrictMode>
        <SettingsDialog {...props} {...next} />
      </StrictMode>,
    );
  return { fake, props, rerender };
}

const nameField = () => screen.getByLabelText("设备显示名（对端雷达里看到的名字）");

describe("SettingsDialog", () => {
  it("renders nothing while closed and loads the trusted list on opening", async () => {
    const { fake, rerender } = setup({ isOpen: false });
    expect(screen.queryByText("桌面端平台设置")).toBeNull();
    expect(fake.calls).toEqual([]);
    rerender({ isOpen: true });
    expect(await screen.findByText("设计部 MacBook")).toBeVisible();
    expect(screen.getByText("已配对信任设备 (1)")).toBeVisible();
    expect(screen.getByText("SHA256:b4:19:0e:7d:55:c3")).toBeVisible();
    expect(screen.getByText(/^配对于 /)).toBeVisible();
  });

  it("shows the empty text when the list fails at a later opening", async () => {
    const { fake, rerender } = setup();
    expect(await screen.findByText("设计部 MacBook")).toBeVisible();
    rerender({ isOpen: false });
    fake.fail("list_trusted_devices", "数据库忙");
    rerender({ isOpen: true });
    expect(await screen.findByText("还没有配对过任何设备")).toBeVisible();
    expect(screen.getByText("已配对信任设备 (0)")).toBeVisible();
  });

  it.each([
    ["   ", null, "设备名不能为空"],
    ["  工作站-林  ", null, null],
    ["  新名字 ", "新名字", null],
    // no length cap of its own: the back end judges what the network can carry
    ["长".repeat(100), "长".repeat(100), null],
  ])("name %j commits %j", async (typed, sent, error) => {
    const { props } = setup();
    await userEvent.clear(nameField());
    await userEvent.type(nameField(), `${typed}{Enter}`);
    expect(nameField()).not.toHaveFocus();
    expect(props.onUpdateConfig).toHaveBeenCalledTimes(sent === null ? 0 : 1);
    if (sent !== null) expect(props.onUpdateConfig).toHaveBeenCalledWith({ deviceName: sent });
    if (error !== null) {
      expect(props.onError).toHaveBeenCalledWith(error);
      expect(nameField()).toHaveValue("工作站-林");
    } else {
      expect(props.onError).not.toHaveBeenCalled();
    }
  });

  it.each([
    [false, "工作站-林"],
    [true, "会议室电脑"],
  ])("after a change taken: %j, the field shows %j", async (taken, shown) => {
    setup({ onUpdateConfig: vi.fn(() => Promise.resolve(taken)) });
    await userEvent.clear(nameField());
    await userEvent.type(nameField(), "会议室电脑{Enter}");
    await waitFor(() => expect(nameField()).toHaveValue(shown));
  });

  it("commits the name on blur", async () => {
    const { props } = setup();
    await userEvent.clear(nameField());
    await userEvent.type(nameField(), "会议室电脑");
    expect(props.onUpdateConfig).not.toHaveBeenCalled();
    await userEvent.click(screen.getByText("本机身份"));
    expect(props.onUpdateConfig).toHaveBeenCalledWith({ deviceName: "会议室电脑" });
  });

  it.each([
    ["关闭窗口时最小化到系统托盘", { trayEnabled: false }],
    ["允许被局域网发现", { isDiscoverable: false }],
    ["自动接收已配对设备的文件", { autoAcceptTrusted: false }],
    ["启用故障注入", { faultEnabled: true }],
  ])("toggle %s sends %o", async (title, patch) => {
    const { props } = setup();
    // a click anywhere on the row toggles it
    await userEvent.click(screen.getByText(title));
    expect(props.onUpdateConfig).toHaveBeenCalledTimes(1);
    expect(props.onUpdateConfig).toHaveBeenCalledWith(patch);
  });

  it("shows the fault sliders only while injection is on, each move one change", () => {
    const { props, rerender } = setup({ config: config({ faultEnabled: false, speedCapBps: 0 }) });
    expect(screen.queryByLabelText("附加时延")).toBeNull();
    rerender({ config: config({ faultEnabled: true, speedCapBps: 0, latencyMs: 150, packetLossPercent: 5 }) });
    expect(screen.getByText("不限速")).toBeVisible();
    expect(screen.getByText("150 ms")).toBeVisible();
    expect(screen.getByText("5%")).toBeVisible();
    expect(screen.getByText(/连续 20 次分片失败后任务会直接判失败/)).toBeVisible();
    fireEvent.change(screen.getByLabelText("附加时延"), { target: { value: "200" } });
    fireEvent.change(screen.getByLabelText("附加时延"), { target: { value: "250" } });
    fireEvent.change(screen.getByLabelText("带宽限速"), { target: { value: "5242880" } });
    expect(vi.mocked(props.onUpdateConfig).mock.calls).toEqual([
      [{ latencyMs: 200 }],
      [{ latencyMs: 250 }],
      [{ speedCapBps: 5242880 }],
    ]);
    rerender({ config: config({ faultEnabled: true, speedCapBps: 5242880 }) });
    expect(screen.getByText("5 MB/s")).toBeVisible();
  });

  it("untrusts a device and reloads the list", async () => {
    const { fake } = setup();
    await screen.findByText("设计部 MacBook");
    fake.answer("list_trusted_devices", []);
    await userEvent.click(screen.getByTitle("解除信任"));
    expect(await screen.findByText("还没有配对过任何设备")).toBeVisible();
    expect(fake.calls.map((c) => c.cmd).slice(-2)).toEqual(["untrust_device", "list_trusted_devices"]);
    expect(fake.callsOf("untrust_device")).toEqual([{ deviceId: "cv-mac" }]);
  });

  it("reports a refused untrust with the back end's text", async () => {
    const { fake, props } = setup();
    await screen.findByText("设计部 MacBook");
    fake.fail("untrust_device", "设备不在信任列表中");
    await userEvent.click(screen.getByTitle("解除信任"));
    await waitFor(() => expect(props.onError).toHaveBeenCalledWith("设备不在信任列表中"));
  });

  it("closes from the cross and from 完成", async () => {
    const { props } = setup();
    await userEvent.click(screen.getByRole("button", { name: "关闭" }));
    await userEvent.click(screen.getByRole("button", { name: "完成" }));
    expect(props.onClose).toHaveBeenCalledTimes(2);
  });
});
