// The 48 line icons the page uses, by the names the screens give them.
import {
  Activity, AlertCircle, ArrowDownLeft, ArrowLeftRight, ArrowRight, ArrowUpRight, Bell, Building2, Check,
  CheckCheck, CheckCircle2, ChevronDown, ChevronRight, Circle, CircleHelp, Clipboard, Clock3, Command, Copy,
  Download, ExternalLink, FileText, Globe2, House, Info, Laptop, Layers3, LoaderCircle, Monitor, Moon,
  MoreHorizontal, Network, Plus, Power, RefreshCw, Save, Search, Settings2, Shield, ShieldCheck,
  SlidersHorizontal, Sparkles, Stethoscope, Sun, Trash2, Wifi, X, Zap,
} from 'lucide-vue-next';

export const icons = {
  Activity, ArrowDownLeft, ArrowLeftRight, ArrowRight, ArrowUpRight, Bell, Check, CheckCheck, CheckCircle2,
  ChevronDown, ChevronRight, Circle, CircleHelp, Clipboard, Clock3, Copy, Download, ExternalLink, FileText,
  Globe2, House, Info, Laptop, Layers3, LoaderCircle, Monitor, Moon, MoreHorizontal, Network, Plus, Power,
  RefreshCw, Search, Settings2, Shield, ShieldCheck, SlidersHorizontal, Sparkles, Stethoscope, Sun, Trash2,
  Wifi, X, Zap, Building2, AlertCircle, Command, Save,
};

export type IconName = keyof typeof icons;
