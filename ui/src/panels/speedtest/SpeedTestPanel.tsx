import { Gauge } from "lucide-react";
import type { DeviceInfo } from "../../api/types";
import { PanelPlaceholder } from "../../components/PanelPlaceholder";

export interface SpeedTestPanelProps {
  selfDevice: DeviceInfo;
  devices: DeviceInfo[];
  onError: (message: string) => void;
}

export function SpeedTestPanel(props: SpeedTestPanelProps) {
  const peers = props.devices.filter((d) => d.id !== props.selfDevice.id);
  return <PanelPlaceholder icon={Gauge} title="链路测速" hint={`${peers.length} 台设备可测速`} />;
}
