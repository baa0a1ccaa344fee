import { Radio } from "lucide-react";
import type { DeviceInfo, PairSession } from "../../api/types";
import { PanelPlaceholder } from "../../components/PanelPlaceholder";

export interface DiscoveryPanelProps {
  selfDevice: DeviceInfo;
  devices: DeviceInfo[];
  isScanning: boolean;
  pairPrompt: PairSession | null;
  onRefreshProbe: () => void;
  /** Rejects with the command's error; the manual-peer dialog shows it. */
  onAddManualIp: (ip: string, port: number, name: string) => Promise<void>;
  onRemoveManual: (device: DeviceInfo) => void;
  onInitiatePair: (device: DeviceInfo) => void;
  onUntrust: (device: DeviceInfo) => void;
  onSelectSendFile: (device: DeviceInfo) => void;
  onSelectChat: (device: DeviceInfo) => void;
  onConfirmPair: (accept: boolean) => void;
  onDismissPair: () => void;
}

export function DiscoveryPanel(props: DiscoveryPanelProps) {
  const peers = props.devices.filter((d) => d.id !== props.selfDevice.id);
  return <PanelPlaceholder icon={Radio} title="设备发现" hint={`已发现 ${peers.length} 台设备`} />;
}
