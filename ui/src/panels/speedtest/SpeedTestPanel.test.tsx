import { StrictMode } from "react";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { SpeedTestProgress, SpeedTestSample } from "../../api/types";
import { createFakeBridge } from "../../test/fakeBridge";
import { device, selfDevice } from "../../test/fixtures";
import { SpeedTestPanel, type SpeedTestPanelProps } from "./SpeedTestPanel";

const MB = 1048576;
const PEER = device();
const OTHER = device({ id: "cv-peer-0002", name: "客厅的平板", ip: "192.168.1.31" });

function progress(over: Partial<SpeedTestProgress> = {}): SpeedTestProgress {
  return {
    peerId: PEER.id,
    peerName: PEER.name,
    phase: "download",
    elapsedMs: 1000,
    totalMs: 10_000,
    samples: [],
    downloadAvgBps: 0,
    downloadPeakBps: 0,
    uploadAvgBps: 0,
    uploadPeakBps: 0,
    downloadBytes: 0,
    uploadBytes: 0,
    ...over,
  };
}

const samples = (from: number, n: number, phase: SpeedTestSample["phase"]): SpeedTestSample[] =>
  Array.from({ length: n }, (_, i) => ({ elapsedMs: from + i * 250, bytesPerSec: (40 + i) * MB, phase }));

function setup(over: Partial<SpeedTestPanelProps> = {}, answers: Record<string, unknown> = {}) {
  const fake = createFakeBridge({ start_speed_test: null, cancel_speed_test: null, ...answers });
  fake.install();
  const props: SpeedTestPanelProps = {
    selfDevice: selfDevice(),
    devices: [selfDevice(), PEER, OTHER],
    onError: vi.fn(),
    ...over,
  };
  const view = render(
    <StrictMode>
      <SpeedTestPanel {...props} />
    </StrictMode>,
  );
  const rerender = (next: Partial<SpeedTestPanelProps>) => {
    Object.assign(props, next);
    view.rerender(
      <StrictMode>
        <SpeedTestPanel {...props} />
      </StrictMode>,
    );
  };
  return { fake, props, rerender, unmount: view.unmount };
}

const emit = (fake: ReturnType<typeof setup>["fake"], p: SpeedTestProgress) =>
  act(() => fake.emit("speedtest-progress", p));

describe("SpeedTestPanel controls", () => {
  it("without other devices shows the note and cannot start", () => {
    setup({ devices: [selfDevice()] });
    expect(screen.getByText("暂无其他设备在线")).toBeInTheDocument();
    expect(screen.queryByRole("combobox")).toBeNull();
    expect(screen.getByRole("button", { name: "开始测速" })).toBeDisabled();
    expect(screen.getByText("还没有测速记录")).toBeInTheDocument();
  });

  it("starts against the chosen peer, shows the run at once and locks the choices", async () => {
    const { fake } = setup();
    const user = userEvent.setup();
    const select = screen.getByRole("combobox", { name: "选择测速对端" });
    await user.click(select);
    expect(within(select).getAllByRole("option").map((o) => o.textContent)).toEqual([
      "书房的笔记本 (192.168.1.20)",
      "客厅的平板 (192.168.1.31)",
    ]);
    await user.selectOptions(select, OTHER.id);
    await user.click(screen.getByRole("button", { name: "20 秒" }));
    await user.click(screen.getByRole("button", { name: "开始测速" }));

    expect(fake.callsOf("start_speed_test")).toEqual([{ deviceId: OTHER.id, seconds: 20 }]);
    expect(screen.getByText("正在测下行… · 客厅的平板")).toBeInTheDocument();
    expect(screen.getByText("0.0s / 20s")).toBeInTheDocument();
    expect(screen.getByText("测试进行中…")).toBeInTheDocument();
    expect(select).toBeDisabled();
    for (const n of [5, 10, 20, 30]) expect(screen.getByRole("button", { name: `${n} 秒` })).toBeDisabled();
    expect(screen.queryByRole("button", { name: "开始测速" })).toBeNull();

    await user.click(screen.getByRole("button", { name: "停止测试" }));
    expect(fake.callsOf("cancel_speed_test")).toHaveLength(1);
  });

  it("returns to idle with the refusal as an error", async () => {
    const { fake, props } = setup();
    fake.fail("start_speed_test", "已有一个测速任务在进行中");
    await userEvent.click(screen.getByRole("button", { name: "开始测速" }));
    expect(props.onError).toHaveBeenCalledWith("已有一个测速任务在进行中");
    expect(screen.getByText("还没有测速记录")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "开始测速" })).toBeEnabled();
  });

  it("falls back to the first peer when the chosen one leaves", async () => {
    const { fake, rerender } = setup();
    await userEvent.click(screen.getByRole("combobox"));
    await userEvent.selectOptions(screen.getByRole("combobox"), OTHER.id);
    rerender({ devices: [selfDevice(), PEER] });
    expect(screen.getByRole("combobox")).toHaveValue(PEER.id);
    await userEvent.click(screen.getByRole("button", { name: "开始测速" }));
    expect(fake.callsOf("start_speed_test")).toEqual([{ deviceId: PEER.id, seconds: 10 }]);
  });

  it("shows a peer's name from the network as text", async () => {
    const evil = "<img src=x onerror=alert(1)>";
    const { fake } = setup({ devices: [selfDevice(), device({ name: evil })] });
    expect(screen.getByRole("option")).toHaveTextContent(`${evil} (192.168.1.20)`);
    await userEvent.click(screen.getByRole("button", { name: "开始测速" }));
    await emit(fake, progress({ peerName: evil }));
    expect(screen.getByText(`正在测下行… · ${evil}`)).toBeInTheDocument();
    expect(document.querySelector("img")).toBeNull();
  });

  it("ignores a failed stop", async () => {
    const { fake, props } = setup();
    fake.fail("cancel_speed_test", "boom");
    await userEvent.click(screen.getByRole("button", { name: "开始测速" }));
    await userEvent.click(screen.getByRole("button", { name: "停止测试" }));
    expect(props.onError).not.toHaveBeenCalled();
  });
});

describe("SpeedTestPanel progress", () => {
  it("accumulates the samples of every event and shows the latest figures", async () => {
    const { fake } = setup();
    await userEvent.click(screen.getByRole("button", { name: "开始测速" }));
    await emit(fake, progress({ elapsedMs: 1000, samples: samples(250, 4, "download"), downloadAvgBps: 99.94 * MB }));
    await emit(
      fake,
      progress({
        phase: "upload",
        elapsedMs: 6200,
        samples: samples(5250, 4, "upload"),
        downloadAvgBps: 99.94 * MB,
        downloadPeakBps: 100.2 * MB,
        downloadBytes: 1536,
        uploadBytes: 3 * MB,
      }),
    );

    expect(screen.getByText("正在测上行… · 书房的笔记本")).toBeInTheDocument();
    expect(screen.getByText("6.2s / 10s")).toBeInTheDocument();
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "62");
    expect(within(screen.getByRole("group", { name: "下行平均" })).getByText("99.9")).toBeInTheDocument();
    expect(within(screen.getByRole("group", { name: "下行峰值" })).getByText("100")).toBeInTheDocument();
    expect(within(screen.getByRole("group", { name: "上行平均" })).getByText("0.0")).toBeInTheDocument();
    expect(screen.getByText("累计传输 下行 1.5 KB · 上行 3 MB")).toBeInTheDocument();

    await userEvent.click(screen.getByText("查看采样数据表 (8 个采样点)"));
    const rows = within(screen.getByRole("table")).getAllByRole("row").slice(1);
    expect(rows).toHaveLength(8);
    expect(rows[0]).toHaveTextContent(/^0\.25下行40\.00$/);
    expect(rows[7]).toHaveTextContent(/^6\.00上行43\.00$/);
  });

  it.each([
    [{ phase: "done" as const }, "测试完成"],
    [{ phase: "cancelled" as const }, "已手动停止"],
    [{ phase: "failed" as const, error: "对端连接中断" }, "失败：对端连接中断"],
    [{ phase: "failed" as const }, "失败：未知错误"],
  ])("ends with %j as %s and unlocks the controls", async (end, text) => {
    const { fake } = setup();
    await userEvent.click(screen.getByRole("button", { name: "开始测速" }));
    await emit(fake, progress({ ...end, elapsedMs: 10_000 }));
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.getByRole("button", { name: "开始测速" })).toBeEnabled();
    expect(screen.getByRole("combobox")).toBeEnabled();
  });

  it("applies an event once, also before a strict-mode remount's subscription settles, and a new start clears the samples", async () => {
    const { fake } = setup();
    await emit(fake, progress({ phase: "done", samples: samples(250, 4, "download") }));
    expect(screen.getByText("查看采样数据表 (4 个采样点)")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "开始测速" }));
    expect(screen.getByText("查看采样数据表 (0 个采样点)")).toBeInTheDocument();
    expect(screen.getByText("等待第一个采样点…")).toBeInTheDocument();
  });

  it("holds its subscription only while mounted, also when it completes after the unmount", async () => {
    const { fake, unmount } = setup();
    await act(async () => {});
    expect(fake.listenerCount("speedtest-progress")).toBe(1);
    unmount();
    expect(fake.listenerCount("speedtest-progress")).toBe(0);

    const late = createFakeBridge();
    late.install();
    const release = late.holdListens();
    const view = render(<SpeedTestPanel selfDevice={selfDevice()} devices={[]} onError={vi.fn()} />);
    view.unmount();
    await act(async () => release());
    expect(late.listenerCount("speedtest-progress")).toBe(0);
  });
});
