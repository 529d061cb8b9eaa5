// Shows the status as the service streams it.
const shown = document.getElementById("status");
const events = new EventSource("events");
events.addEventListener("status", (event) => {
  shown.textContent = JSON.stringify(JSON.parse(event.data), null, 2);
});
