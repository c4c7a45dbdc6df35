// The rules editor's counter: lines holding anything besides white space.
export function countRuleLines(text: string): number {
  return text.split('\n').filter((line) => line.trim() !== '').length;
}
