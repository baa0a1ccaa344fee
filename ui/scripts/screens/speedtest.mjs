// The speed-test tab: idle, a run in its upload half, and a finished run with its chart,
// the pointer over it and the sample table open.
import { openTab } from "./fixtures.mjs";

const MB = 1048576;
const PEER = { id: "cv-a1b2-macbook", name: "设计部 MacBook Pro" };
const TOTAL_MS = 10_000;

// 250 ms samples: a download half near 90 MB/s and an upload half near 62 MB/s, with the
// wobble of a real link (deterministic, so the pictures repeat).
function allSamples() {
  const out = [];
  for (let t = 250; t <= TOTAL_MS; t += 250) {
    const upload = t > TOTAL_MS / 2;
    const ramp = Math.min(1, (upload ? t - TOTAL_MS / 2 : t) / 1000);
    const base = upload ? 62 : 90;
    const wobble = Math.sin(t / 370) * 4 + Math.sin(t / 113) * 2.5;
    const mb = Math.max(0.5, (base + wobble) * (0.35 + 0.65 * ramp));
    out.push({ elapsedMs: t, bytesPerSec: Math.round(mb * MB), phase: upload ? "upload" : "download" });
  }
  return out;
}

function figures(samples) {
  const of = (phase) => samples.filter((s) => s.phase === phase).map((s) => s.bytesPerSec);
  const avg = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : 0);
  const down = of("download");
  const up = of("upload");
  return {
    downloadAvgBps: avg(down),
    downloadPeakBps: down.length ? Math.max(...down) : 0,
    uploadAvgBps: avg(up),
    uploadPeakBps: up.length ? Math.max(...up) : 0,
    downloadBytes: avg(down) * down.length * 0.25,
    uploadBytes: avg(up) * up.length * 0.25,
  };
}

function event(samplesSoFar, newSamples, phase, elapsedMs) {
  return {
    peerId: PEER.id,
    peerName: PEER.name,
    phase,
    elapsedMs,
    totalMs: TOTAL_MS,
    samples: newSamples,
    ...figures(samplesSoFar),
  };
}

export default {
  name: "speedtest",
  answers() {
    return { start_speed_test: null, cancel_speed_test: null };
  },
  async run({ page, shot, fake }) {
    await openTab(page, "speedtest", "还没有测速记录");
    await shot("idle");

    await page.getByRole("button", { name: "10 秒" }).click();
    await page.getByRole("button", { name: "开始测速" }).click();
    await page.getByRole("button", { name: "停止测试" }).waitFor();

    // Events carry only the samples since the previous one: one event a second.
    const samples = allSamples();
    let sent = 0;
    const emitUpTo = async (ms, phase) => {
      const batch = samples.filter((s) => s.elapsedMs > sent && s.elapsedMs <= ms);
      sent = ms;
      const soFar = samples.filter((s) => s.elapsedMs <= ms);
      await fake.emit("speedtest-progress", event(soFar, batch, phase, ms));
    };
    for (let ms = 1000; ms <= 6000; ms += 1000) await emitUpTo(ms, ms <= TOTAL_MS / 2 ? "download" : "upload");
    await emitUpTo(6200, "upload");
    await page.getByText("正在测上行…").waitFor();
    await shot("running");

    for (let ms = 7000; ms <= TOTAL_MS; ms += 1000) await emitUpTo(ms, "upload");
    await fake.emit("speedtest-progress", event(samples, [], "done", TOTAL_MS));
    await page.getByText("测试完成").waitFor();
    await page.getByText("查看采样数据表 (40 个采样点)").waitFor();

    const chart = page.getByRole("img", { name: "局域网吞吐随时间变化的折线图" });
    const box = await chart.boundingBox();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
    await page.getByRole("tooltip").waitFor();
    await shot("done");

    await page.mouse.move(0, 0);
    await page.getByText("查看采样数据表 (40 个采样点)").click();
    await page.getByRole("table").waitFor();
    await page.getByRole("table").scrollIntoViewIfNeeded();
    await shot("table");
  },
};
