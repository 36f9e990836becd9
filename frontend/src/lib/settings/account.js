// The account page's password change: what is checked before anything is sent.

export const MIN_PASSWORD = 8;

/** The reason the fields cannot be sent, or '' when they can. */
export function passwordProblem(current, next, confirm) {
  if (!current || !next) return 'Fill in every field.';
  if (next.length < MIN_PASSWORD) return `New password must be at least ${MIN_PASSWORD} characters.`;
  if (next !== confirm) return "New passwords don't match.";
  return '';
}
