import './styles/tokens.css';
import './styles/base.css';
import './styles/motion.css';
import { afterFirstPaint } from './frame/firstPaint';

// The frame written in index.html paints first; the application's code is read and run after it.
afterFirstPaint(() => void import('./start'));
