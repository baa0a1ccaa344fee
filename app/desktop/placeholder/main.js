// Stands in for the front end until it exists: asks the back end for this device through
// the bridge and lists the events that arrive.
const device = document.getElementById("device");
const events = document.getElementById("events");

function show(error) {
  device.textContent = "错误: " + String(error);
  device.classList.add("error");
}

const bridge = window.corvanta;
if (!bridge) {
  show("window.corvanta is missing");
} else {
  bridge.invoke("get_self_device").then((self) => {
    device.textContent = JSON.stringify(self, null, 2);
  }, show);
  for (const name of ["toast", "peers-updated", "protocol-log"]) {
    bridge.listen(name, (payload) => {
      const item = document.createElement("li");
      item.textContent = name + ": " + JSON.stringify(payload);
      events.prepend(item);
      while (events.childElementCount > 20) events.lastElementChild.remove();
    });
  }
}
