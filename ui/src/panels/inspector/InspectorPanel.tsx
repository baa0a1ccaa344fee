import { Activity } from "lucide-react";
import type { ProtocolLogEntry } from "../../api/types";
import { PanelPlaceholder } from "../../components/PanelPlaceholder";

export interface InspectorPanelProps {
  /** Newest first, at most 500. */
  logs: ProtocolLogEntry[];
  onClearLogs: () => void;
}

export function InspectorPanel(props: InspectorPanelProps) {
  return <PanelPlaceholder icon={Activity} title="协议监控" hint={`${props.logs.length} 条协议日志`} />;
}
