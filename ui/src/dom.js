// Small DOM helpers shared by the page's modules.

export const el = (id) => document.getElementById(id);

// A new element with its class and, as text, its content.
export function element(tag, className = '', text = undefined) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}
