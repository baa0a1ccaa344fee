import { StrictMode } from "react";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { CorvantaBridge } from "../../api/bridge";
import type { TransferTask } from "../../api/types";
import { createFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { device, selfDevice, task } from "../../test/fixtures";
import { TransferPanel, type TransferPanelProps } from "./TransferPanel";

const alice = device({ id: "cv-alice", name: "阿丽的手机", ip: "192.168.1.31", type: "android", isPaired: true });
const bob = device({ id: "cv-bob", name: "Bob-PC", ip: "192.168.1.32" });
const carol = device({ id: "cv-carol", name: "Carol-Mac", ip: "192.168.1.33", type: "pc_mac" });

function setup(over: Partial<TransferPanelProps> = {}, answers: Record<string, unknown> = {}) {
  const fake = createFakeBridge({
    expand_paths: (args: Record<string, unknown>) => args.paths,
    send_files: [],
    ...answers,
  });
  fake.install();
  const props: TransferPanelProps = {
    selfDevice: selfDevice(),
    devices: [selfDevice(), alice, bob, carol],
    tasks: [],
    preferredTargetId: null,
    chunkSizeBytes: 2097152,
    onChangeChunkSize: vi.fn(),
    onSimulateDisconnect: vi.fn(),
    onDeleteTask: vi.fn(),
    onClearFinished: vi.fn(),
    onError: vi.fn(),
    ...over,
  };
  const view = render(<TransferPanel {...props} />, { wrapper: StrictMode });
  const rerender = (next: Partial<TransferPanelProps>) => {
    Object.assign(props, next);
    view.rerender(<TransferPanel {...props} />);
  };
  return { fake, props, view, rerender, user: userEvent.setup() };
}

/** Drops once the panel's listener is in place. */
async function drop(fake: FakeBridge, paths: string[]) {
  await act(async () => {
    fake.dragDrop({ type: "drop", paths });
  });
}

const targetList = () => screen.getByRole("combobox", { name: "选择发送目标设备" }) as HTMLSelectElement;

describe("TransferPanel target", () => {
  it("lists the other devices with address and pairing state once the user reaches for the list", async () => {
    const { user } = setup({ preferredTargetId: "cv-bob" });
    const options = () => within(targetList()).getAllByRole("option").map((o) => o.textContent);
    // Until then it holds only the entry it shows, and again once the focus leaves.
    expect(options()).toEqual(["Bob-PC (192.168.1.32) · 未配对"]);
    await user.click(targetList());
    expect(options()).toEqual([
      "阿丽的手机 (192.168.1.31) · 已配对",
      "Bob-PC (192.168.1.32) · 未配对",
      "Carol-Mac (192.168.1.33) · 未配对",
    ]);
    expect(targetList().value).toBe("cv-bob");
    await user.tab();
    expect(options()).toEqual(["Bob-PC (192.168.1.32) · 未配对"]);
    // The keyboard reaches it too.
    await user.tab({ shift: true });
    expect(targetList()).toHaveFocus();
    expect(options()).toHaveLength(3);
  });

  it("sends a drop to the target shown, falling back to the preferred peer, then the first", async () => {
    const { fake, user, rerender } = setup({ preferredTargetId: "cv-bob" });
    expect(targetList().value).toBe("cv-bob");

    await user.click(targetList());
    await user.selectOptions(targetList(), "cv-carol");
    await drop(fake, ["/data/a.bin"]);
    await waitFor(() => expect(fake.callsOf("send_files")).toHaveLength(1));
    expect(fake.callsOf("send_files")[0]).toEqual({ paths: ["/data/a.bin"], targetId: "cv-carol", chunkSize: 2097152 });

    // The chosen peer leaves: the preferred one is the target again, for drops too.
    rerender({ devices: [selfDevice(), alice, bob] });
    expect(targetList().value).toBe("cv-bob");
    await drop(fake, ["/data/b.bin"]);
    await waitFor(() => expect(fake.callsOf("send_files")).toHaveLength(2));
    expect(fake.callsOf("send_files")[1].targetId).toBe("cv-bob");

    rerender({ devices: [selfDevice(), alice] });
    expect(targetList().value).toBe("cv-alice");
    await drop(fake, ["/data/c.bin"]);
    await waitFor(() => expect(fake.callsOf("send_files")).toHaveLength(3));
    expect(fake.callsOf("send_files")[2].targetId).toBe("cv-alice");
  });

  it("with no other device shows the chip, disables picking and refuses a drop", async () => {
    const { fake, props } = setup({ devices: [selfDevice()] });
    expect(screen.getByText("暂无其他设备在线")).toBeInTheDocument();
    expect(screen.queryByRole("combobox")).toBeNull();
    expect(screen.getByRole("button", { name: "选择本地文件" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "选择整文件夹" })).toBeDisabled();

    await drop(fake, ["/data/a.bin"]);
    expect(props.onError).toHaveBeenCalledWith("当前没有可发送的目标设备");
    expect(fake.calls.filter((c) => c.cmd !== "send_files" && c.cmd !== "expand_paths")).toEqual([]);
    expect(fake.callsOf("expand_paths")).toEqual([]);
  });
});

describe("TransferPanel sending", () => {
  it("expands a picked selection and sends it with the chunk size", async () => {
    const { fake, user } = setup(
      { chunkSizeBytes: 4194304 },
      { expand_paths: ["/home/lin/相册/1.jpg", "/home/lin/相册/2.jpg"] },
    );
    fake.dialogAnswers.push("/home/lin/相册");
    await user.click(screen.getByRole("button", { name: "选择整文件夹" }));
    await waitFor(() => expect(fake.callsOf("send_files")).toHaveLength(1));
    expect(fake.dialogs[0]).toMatchObject({ multiple: true, directory: true });
    expect(fake.callsOf("expand_paths")).toEqual([{ paths: ["/home/lin/相册"] }]);
    expect(fake.callsOf("send_files")[0]).toEqual({
      paths: ["/home/lin/相册/1.jpg", "/home/lin/相册/2.jpg"],
      targetId: "cv-alice",
      chunkSize: 4194304,
    });

    // Files, not folders; a cancelled dialog sends nothing.
    await user.click(screen.getByRole("button", { name: "选择本地文件" }));
    expect(fake.dialogs[1]).toMatchObject({ multiple: true, directory: false });
    expect(fake.callsOf("expand_paths")).toHaveLength(1);
  });

  it("reports an empty expansion and sends nothing", async () => {
    const { fake, props } = setup({}, { expand_paths: [] });
    await drop(fake, ["/data/空文件夹"]);
    await waitFor(() => expect(props.onError).toHaveBeenCalledWith("所选内容里没有可发送的文件"));
    expect(fake.callsOf("send_files")).toEqual([]);
  });

  it.each([
    ["expand_paths", "单次最多添加 5000 个文件，请分批发送"],
    ["send_files", "目标设备不在线"],
  ])("shows the refusal of %s and ends busy", async (cmd, text) => {
    const { fake, props, user } = setup();
    fake.fail(cmd, text);
    fake.dialogAnswers.push(["/data/a.bin", "/data/b.bin"]);
    const pickFiles = screen.getByRole("button", { name: "选择本地文件" });
    await user.click(pickFiles);
    await waitFor(() => expect(props.onError).toHaveBeenCalledWith(text));
    expect(pickFiles).toBeEnabled();
  });

  it("stays busy until the last of two overlapping drops ends", async () => {
    const pending: Array<() => void> = [];
    const { fake } = setup(
      {},
      {
        expand_paths: (args: Record<string, unknown>) =>
          new Promise((resolve) => pending.push(() => resolve(args.paths))),
      },
    );
    const pickFiles = screen.getByRole("button", { name: "选择本地文件" });
    await drop(fake, ["/a"]);
    await drop(fake, ["/b"]);
    expect(pickFiles).toBeDisabled();
    await act(async () => pending[0]());
    expect(fake.callsOf("send_files")).toHaveLength(1);
    expect(pickFiles).toBeDisabled();
    await act(async () => pending[1]());
    expect(pickFiles).toBeEnabled();
    expect(fake.callsOf("send_files")).toHaveLength(2);
  });

  it("highlights the drop zone while a drag is over the window", async () => {
    const { fake } = setup();
    const zone = screen.getByTestId("drop-zone");
    act(() => fake.dragDrop({ type: "enter", paths: ["/a"] }));
    expect(zone).toHaveAttribute("data-dragging", "false");
    act(() => fake.dragDrop({ type: "over" }));
    expect(within(zone).getByText("松手即可加入发送队列")).toBeInTheDocument();
    act(() => fake.dragDrop({ type: "leave" }));
    expect(within(zone).getByText("拖拽单个文件、批量文件或整文件夹至窗口")).toBeInTheDocument();
    act(() => fake.dragDrop({ type: "over" }));
    await drop(fake, ["/a"]);
    expect(zone).toHaveAttribute("data-dragging", "false");
    expect(fake.callsOf("expand_paths")).toEqual([{ paths: ["/a"] }]);
  });

  it("releases drop listeners that complete late, including strict mode's first one", async () => {
    const fake = createFakeBridge({ expand_paths: (a: Record<string, unknown>) => a.paths, send_files: [] });
    let live = 0;
    const counting: CorvantaBridge = {
      ...fake.bridge,
      onDragDrop: (h) => {
        live += 1;
        return fake.bridge.onDragDrop(h).then((release) => () => {
          live -= 1;
          release();
        });
      },
    };
    Object.defineProperty(window, "corvanta", { value: counting, configurable: true });
    const props: TransferPanelProps = {
      selfDevice: selfDevice(),
      devices: [alice],
      tasks: [],
      preferredTargetId: null,
      chunkSizeBytes: 1048576,
      onChangeChunkSize: vi.fn(),
      onSimulateDisconnect: vi.fn(),
      onDeleteTask: vi.fn(),
      onClearFinished: vi.fn(),
      onError: vi.fn(),
    };
    const release = fake.holdListens();
    const view = render(<TransferPanel {...props} />, { wrapper: StrictMode });
    await act(async () => release());
    expect(live).toBe(1);
    await drop(fake, ["/a"]);
    expect(fake.callsOf("expand_paths")).toHaveLength(1);

    const releaseLater = fake.holdListens();
    view.unmount();
    render(<TransferPanel {...props} />, { wrapper: StrictMode }).unmount();
    await act(async () => releaseLater());
    expect(live).toBe(0);
    await drop(fake, ["/b"]);
    expect(fake.callsOf("expand_paths")).toHaveLength(1);
  });
});

describe("TransferPanel controls", () => {
  it("offers the three chunk sizes and the simulated cut", async () => {
    const { props, user } = setup({ chunkSizeBytes: 2097152 });
    expect(screen.getByRole("button", { name: "2MB (推荐平衡)" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByRole("button", { name: "1MB (抗抖动)" })).toHaveAttribute("aria-pressed", "false");
    await user.click(screen.getByRole("button", { name: "4MB (高速吞吐)" }));
    expect(props.onChangeChunkSize).toHaveBeenCalledWith(4194304);

    const cut = screen.getByRole("button", { name: "模拟突发断网 (测试断点续传)" });
    expect(cut).toHaveAttribute("title", "挂起所有活跃任务 2.5 秒后自动从断点续传");
    await user.click(cut);
    expect(props.onSimulateDisconnect).toHaveBeenCalledTimes(1);
  });

  it("highlights no chunk size that is not offered", () => {
    setup({ chunkSizeBytes: 3 * 1048576 });
    for (const name of ["1MB (抗抖动)", "2MB (推荐平衡)", "4MB (高速吞吐)"]) {
      expect(screen.getByRole("button", { name })).toHaveAttribute("aria-pressed", "false");
    }
  });
});

describe("TransferPanel task list", () => {
  const incoming = task({
    fileId: "f-in",
    fileName: "<img src=x onerror=alert(1)>.png",
    direction: "download",
    status: "pending",
    fromDeviceName: "<b>Mallory</b>",
  });

  it("shows the empty queue", () => {
    setup();
    expect(screen.getByText("传输任务监控队列 (0)")).toBeInTheDocument();
    expect(screen.getByText("队列为空，拖入文件或从上方选择即可开始直传")).toBeInTheDocument();
    expect(screen.getByText("0 个任务正在传输中")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /清空已结束/ })).toBeNull();
  });

  it("runs each task action with its file id and shows a refusal", async () => {
    const { fake, props, user } = setup(
      {
        tasks: [
          incoming,
          task({ fileId: "f-up", status: "transferring" }),
          task({ fileId: "f-done", status: "completed", hashVerified: true }),
        ],
      },
      { accept_incoming: null, pause_transfer: null },
    );
    await user.click(screen.getByRole("button", { name: "同意接收" }));
    await user.click(screen.getByRole("button", { name: "暂停传输" }));
    expect(fake.callsOf("accept_incoming")).toEqual([{ fileId: "f-in" }]);
    expect(fake.callsOf("pause_transfer")).toEqual([{ fileId: "f-up" }]);

    fake.fail("reject_incoming", "任务不存在");
    await user.click(screen.getByRole("button", { name: "拒绝接收" }));
    await waitFor(() => expect(props.onError).toHaveBeenCalledWith("任务不存在"));

    await user.click(screen.getByRole("button", { name: "从列表中删除（不影响已保存的文件）" }));
    expect(props.onDeleteTask).toHaveBeenCalledWith("f-done");
  });

  it("shows peer texts as text", () => {
    const { view } = setup({ tasks: [incoming] });
    expect(screen.getByText("<img src=x onerror=alert(1)>.png")).toBeInTheDocument();
    expect(screen.getByText("<b>Mallory</b>")).toBeInTheDocument();
    expect(view.container.querySelector("img, b")).toBeNull();
  });

  it("draws progress, speed, remaining time, hash tag and error", () => {
    const running: TransferTask = task({
      fileId: "f-run",
      fileName: "素材.mp4",
      fileSize: 4 * 1048576,
      receivedBytes: 1048576,
      completedChunks: 1,
      totalChunks: 4,
      speedBps: 1572864,
      etaSeconds: 61,
    });
    const badHash = task({
      fileId: "f-bad",
      fileName: "镜像.iso",
      status: "failed",
      hashVerified: false,
      speedBps: null,
      etaSeconds: null,
      error: "SHA-256 不一致，文件已丢弃",
    });
    const empty = task({ fileId: "f-zero", fileName: "空.txt", fileSize: 0, receivedBytes: 0, status: "completed" });
    setup({ tasks: [running, badHash, empty] });

    const card = (name: string) => screen.getByText(name).closest("li")!;
    const fill = (name: string) => within(card(name)).getByTestId("progress-fill");

    const run = within(card("素材.mp4"));
    expect(run.getByText("传输中 · 25%")).toBeInTheDocument();
    expect(run.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "25");
    expect(fill("素材.mp4")).toHaveStyle({ width: "25%" });
    expect(fill("素材.mp4")).toHaveClass("progress-sheen", "bg-emerald-600");
    expect(run.getByText("实时速率: 1.5 MB/s")).toBeInTheDocument();
    expect(run.getByText("预计剩余: 1分1秒")).toBeInTheDocument();
    expect(run.getByText("分片 1/4 (1 MB/片)")).toBeInTheDocument();
    expect(run.getByText("1 MB / 4 MB")).toBeInTheDocument();
    expect(run.queryByText(/校验/)).toBeNull();

    const bad = within(card("镜像.iso"));
    expect(bad.getByText("传输中断 (待重试)")).toBeInTheDocument();
    expect(bad.getByText("校验失败，已丢弃")).toBeInTheDocument();
    expect(bad.getByText("SHA-256 不一致，文件已丢弃")).toBeInTheDocument();
    expect(bad.getByText("实时速率: 0 B/s")).toBeInTheDocument();
    expect(bad.getByText("预计剩余: --")).toBeInTheDocument();
    expect(fill("镜像.iso")).not.toHaveClass("progress-sheen");
    expect(fill("镜像.iso")).toHaveClass("bg-rose-500");

    // A zero-byte file stays at 0 % even when completed.
    expect(fill("空.txt")).toHaveStyle({ width: "0%" });
    expect(within(card("空.txt")).getByText("传输已完成")).toBeInTheDocument();
  });

  it("counts running and finished tasks and clears the finished ones", async () => {
    const { props, user } = setup({
      tasks: [
        task({ fileId: "1", status: "transferring" }),
        task({ fileId: "2", status: "transferring" }),
        task({ fileId: "3", status: "negotiating" }),
        task({ fileId: "4", status: "completed" }),
        task({ fileId: "5", status: "cancelled" }),
        task({ fileId: "6", status: "failed" }),
        task({ fileId: "7", status: "paused" }),
      ],
    });
    expect(screen.getByText("传输任务监控队列 (7)")).toBeInTheDocument();
    expect(screen.getByText("2 个任务正在传输中")).toBeInTheDocument();
    const clear = screen.getByRole("button", { name: "清空已结束 (3)" });
    expect(clear).toHaveAttribute("title", "从列表中清除所有已结束的任务（不影响已保存的文件）");
    await user.click(clear);
    expect(props.onClearFinished).toHaveBeenCalledTimes(1);
  });
});
