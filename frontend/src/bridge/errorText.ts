// The text shown to the user for a rejected command: the native CommandError's message, an Error's
// message, otherwise the value as text.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object' && 'message' in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error);
}
