// Open dialogs, innermost last: only the top one handles keys, so a dialog over the journal drawer
// keeps the focus to itself.
const stack: symbol[] = [];

export function pushModal(token: symbol): void {
  stack.push(token);
}

export function removeModal(token: symbol): void {
  const index = stack.indexOf(token);
  if (index >= 0) stack.splice(index, 1);
}

export function isTopModal(token: symbol): boolean {
  return stack[stack.length - 1] === token;
}
