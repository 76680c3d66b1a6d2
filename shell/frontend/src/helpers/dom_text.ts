// Writing the same text again still replaces the node's children, which adds up in handlers that
// run on every slider step or live frame; a lone text child keeps its node and takes new words.
// It also keeps a click: WebKit drops the click of a press whose text node went before the release,
// so a button relabelled by a progress update or a redraw ignored a user's click on it.
export function writeText(element: Node | null | undefined, value: string): void {
  if (!element || element.textContent === value) return;
  const only = element.firstChild;
  if (value !== "" && only !== null && only === element.lastChild && only.nodeType === Node.TEXT_NODE) (only as Text).data = value;
  else element.textContent = value;
}

// Likewise an attribute: setting it to the value it has still runs the attribute-changed work.
export function writeAttribute(element: Element | null | undefined, name: string, value: string): void {
  if (element && element.getAttribute(name) !== value) element.setAttribute(name, value);
}
